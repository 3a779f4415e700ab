// Image handles: the userdata through which the Lua application loads image files into textures
// (at once or on the worker pool) and hands them to the draw functions. A handle owns one
// reference on its texture; unloading or collecting it releases the reference.
#pragma once
#include <optional>
#include <string_view>

#include "kvx/host_state.hpp"
#include "lua/binding.hpp"
#include "textures/textures.hpp"
#include "util/error.hpp"

namespace ostrafel::kvx::api {

inline constexpr const char* kImageHandleMetatable = "runtime.ImageHandle";

// The payload of an ImageHandle userdata: empty, or one reference on a texture.
struct ImageHandle {
  textures::TextureHandle texture;
};

// What Load's flag arguments ask for.
struct ImageLoadOptions {
  textures::SamplerOptions sampler = textures::kImageSampler;
  bool async = false;
  bool mipmaps = false;
};
// Applies one flag ("ASYNC", "CLAMP", "MIPMAP", "NEAREST", compared exactly); others change
// nothing.
void apply_image_flag(ImageLoadOptions& options, std::string_view flag);

// Makes the metatable under "runtime.ImageHandle" in the registry, once per state; run in protected
// mode before NewImageHandle is set.
int prepare_image_handle(lua_State* L);

// What a draw function reads of its image argument, before it borrows the host record: the
// metatable's address and the block of a full userdata; nothing for every other value. Compared
// by address, the handle type costs the draw functions no registry lookup on each call.
struct ImageArgument {
  const void* metatable = nullptr;
  const ImageHandle* handle = nullptr;
};
inline ImageArgument image_argument(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return {};
  const void* metatable = lua_topointer(L, -1);
  lua_pop(L, 1);
  return ImageArgument{metatable, static_cast<const ImageHandle*>(lua_touserdata(L, index))};
}
// The texture of the argument when it is an ImageHandle holding one; nothing for every other
// value. The argument's value must still be on the stack.
inline std::optional<textures::TextureId> image_texture(const HostState& host,
                                                        const ImageArgument& argument) {
  if (!argument.metatable || argument.metatable != host.image_handle_metatable) return std::nullopt;
  if (!argument.handle->texture) return std::nullopt;
  return argument.handle->texture.id();
}

int NewImageHandle(lua_State* L);

}  // namespace ostrafel::kvx::api
