#include "kvx/api/image_handle.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "kvx/api/raw_call.hpp"
#include "util/log.hpp"

namespace ostrafel::kvx::api {

namespace {

// The metatable is also kept under this key, so that it outlives any change to the named entry.
const char kMetatableKey = 0;

// Whether the value at `index` is a userdata with the handle metatable. Asks only the registry,
// so finalisers may use it while the state closes.
bool is_image_handle(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return false;
  lua_pushlightuserdata(L, const_cast<char*>(&kMetatableKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  const bool ours = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return ours;
}

ImageHandle* check_handle(lua_State* L) {
  return static_cast<ImageHandle*>(luaL_checkudata(L, 1, kImageHandleMetatable));
}

// A worker opens the file later, when the working folder may have moved on (SetWorkDir,
// LoadModule): the path must mean what it meant at the call.
std::string absolute_path(std::string_view path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::string(path);
  return absolute.string();
}

void load_into(textures::TextureManager& textures, ImageHandle& handle, std::string_view path,
               const ImageLoadOptions& options) {
  if (options.async) {
    std::string absolute = absolute_path(path);
    if (handle.texture) {
      textures.reload_async(handle.texture.id(), std::move(absolute), options.sampler,
                            options.mipmaps);
    } else {
      handle.texture = textures.adopt(
          textures.begin_load(std::move(absolute), options.sampler, options.mipmaps));
    }
    return;
  }
  Result<textures::ImageData> image = textures::load_image_file(path);
  if (image) {
    // One the GPU cannot hold is a failed load, like a file that cannot be read.
    if (auto fits = textures::image_fits(*image, textures.limits()); !fits)
      image = fail(fits.error());
  }
  if (!image) {
    log::warn(log::target::textures, "Unable to load image from {}: {}", path,
              image.error().message());
    return;
  }
  if (handle.texture) {
    const textures::MipMode mode = textures::choose_mip_mode(*image, options.mipmaps);
    textures.update_texture(handle.texture.id(),
                            textures::FullUpdate{std::move(*image), options.sampler, mode});
  } else {
    handle.texture = textures.adopt(
        textures.create_texture(std::move(*image), options.sampler, options.mipmaps));
  }
}

int image_load(lua_State* L) {
  ImageHandle* self = check_handle(L);
  std::size_t length = 0;
  const char* name = luaL_checklstring(L, 2, &length);
  const std::string_view path(name, length);
  if (!lua::to_path(path)) return luaL_error(L, "%s", lua::kPathZeroByte.data());
  if (lua::utf8_error(path).has_value()) return luaL_error(L, "Image path is not valid UTF-8");
  ImageLoadOptions options;
  const int top = lua_gettop(L);
  for (int i = 3; i <= top; ++i) {
    if (lua_type(L, i) != LUA_TSTRING) continue;
    std::size_t n = 0;
    const char* flag = lua_tolstring(L, i, &n);
    apply_image_flag(options, std::string_view(flag, n));
  }
  return with_host(L, [&](const HostState& host) {
    load_into(*host.texture_manager.borrow_mut(), *self, path, options);
  });
}

int image_unload(lua_State* L) {
  ImageHandle* self = check_handle(L);
  self->texture.reset();
  return 0;
}

int image_is_valid(lua_State* L) {
  ImageHandle* self = check_handle(L);
  lua_pushboolean(L, self->texture ? 1 : 0);
  return 1;
}

// The state of the handle's texture; nothing for an empty handle.
std::optional<textures::TextureState> handle_state(lua_State* L, const ImageHandle& handle) {
  std::optional<textures::TextureState> state;
  if (!handle.texture) return state;
  with_host(L, [&](const HostState& host) {
    state = host.texture_manager.borrow()->texture_state(handle.texture.id());
    if (!state) fatal("the texture manager lost the texture of a live image handle");
  });
  return state;
}

int image_is_loading(lua_State* L) {
  ImageHandle* self = check_handle(L);
  const std::optional<textures::TextureState> state = handle_state(L, *self);
  lua_pushboolean(L, !state || state->state == textures::LoadState::Loading ? 1 : 0);
  return 1;
}

int image_size(lua_State* L) {
  ImageHandle* self = check_handle(L);
  const std::optional<textures::TextureState> state = handle_state(L, *self);
  const bool loaded = state && state->state == textures::LoadState::Loaded;
  lua_pushnumber(L, loaded ? state->width : 0);
  lua_pushnumber(L, loaded ? state->height : 0);
  return 2;
}

// Also reachable as getmetatable(h).__gc(anything): only a handle is touched, and a collected
// handle is merely empty, so a second call does nothing.
int image_gc(lua_State* L) {
  if (is_image_handle(L, 1)) static_cast<ImageHandle*>(lua_touserdata(L, 1))->texture.reset();
  return 0;
}

}  // namespace

int prepare_image_handle(lua_State* L) {
  if (luaL_newmetatable(L, kImageHandleMetatable)) {
    lua_pushstring(L, kImageHandleMetatable);
    lua_setfield(L, -2, "__name");
    lua_pushcfunction(L, image_gc);
    lua_setfield(L, -2, "__gc");
    static const luaL_Reg methods[] = {
        {"Load", image_load},        {"Unload", image_unload},
        {"IsValid", image_is_valid}, {"IsLoading", image_is_loading},
        {"ImageSize", image_size},   {nullptr, nullptr},
    };
    lua_createtable(L, 0, 5);
    for (const luaL_Reg* m = methods; m->name; ++m) {
      lua_pushcfunction(L, m->func);
      lua_setfield(L, -2, m->name);
    }
    lua_setfield(L, -2, "__index");
    lua_pushlightuserdata(L, const_cast<char*>(&kMetatableKey));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  // The registry entry above keeps the table alive, so no other table can come to have its address.
  if (auto host = try_borrow_mut<HostState>(L))
    (*host)->image_handle_metatable = lua_topointer(L, -1);
  lua_pop(L, 1);
  return 0;
}

void apply_image_flag(ImageLoadOptions& options, std::string_view flag) {
  if (flag == "ASYNC")
    options.async = true;
  else if (flag == "CLAMP")
    options.sampler.address_mode = 0;
  else if (flag == "MIPMAP")
    options.mipmaps = true;
  else if (flag == "NEAREST")
    options.sampler.mag_filter = 0;
}

int NewImageHandle(lua_State* L) {
  void* memory = lua_newuserdata(L, sizeof(ImageHandle));
  new (memory) ImageHandle{};
  luaL_getmetatable(L, kImageHandleMetatable);
  lua_setmetatable(L, -2);
  return 1;
}

}  // namespace ostrafel::kvx::api
