/*
 * Implements the drawing API on the host's draw list. The raw functions first read and check every
 * Lua argument, narrowing numbers through to_f32 and integers through low_32_bits, then pass a
 * lambda to with_host, which borrows the host record and writes the colour, viewport or layer, or
 * pushes a quad. Argument-count errors are raised before any borrow is taken. Colours are packed
 * one byte per channel with red in the lowest byte, which is the order GetDrawColor unpacks.
 * GetDrawLayer, GetAsyncCount and SetClearColor are plain functions that get the host through the
 * binding.
 */
#include "kvx/api/rendering.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "kvx/api/color.hpp"
#include "kvx/api/raw_call.hpp"
#include "kvx/api/image_handle.hpp"

namespace ostrafel::kvx::api {

namespace {

// Raised for any argument count outside the forms each raw function accepts.
constexpr const char* kArgumentCount = "Unexpected number of arguments";

// luaL_checknumber raises on a value that is not a number or numeric string; out-of-range values
// then become infinities, so 1e300 gives +inf.
float number_arg(lua_State* L, int index) { return to_f32(luaL_checknumber(L, index)); }

// layerIndex counts from 1; 0 wraps to the last layer.
std::uint32_t array_layer_arg(lua_State* L, int index) {
  // Only the low 32 bits count: layerIndex 1 gives 0, 3 gives 2, and 2^32 + 2 acts as 2 and gives
  // 1.
  return static_cast<std::uint32_t>(low_32_bits(luaL_checkinteger(L, index))) - 1u;
}

}  // namespace

// Worked values: 0.5 gives 128.0 and so 128, 1.0 gives 255.5 and so 255, -0.1 gives -25 and so 0.
std::uint8_t color_byte(double component) {
  const float scaled = to_f32(component) * 255.0f + 0.5f;
  if (!(scaled > 0.0f)) return 0;  // NaN too
  if (scaled >= 255.0f) return 255;
  // Only values strictly between 0 and 255 reach the cast, so truncation cannot overflow the byte.
  return static_cast<std::uint8_t>(scaled);
}

std::uint32_t pack_color(double r, double g, double b, double a) {
  // Example: (1, 0, 0, 1) packs to 0xFF0000FF, red in the lowest byte and alpha in the highest.
  return std::uint32_t{color_byte(r)} | std::uint32_t{color_byte(g)} << 8 |
         std::uint32_t{color_byte(b)} << 16 | std::uint32_t{color_byte(a)} << 24;
}

std::int32_t low_32_bits(lua_Integer value) {
  // Going through the unsigned types keeps just the low 32 bits: 4294967295 gives -1 and 2^32 + 5
  // gives 5.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

int SetDrawColor(lua_State* L) {
  std::uint32_t color = 0;
  // One argument is a colour escape string; three or four are components with alpha defaulting to
  // 1; any other count raises.
  switch (lua_gettop(L)) {
    case 1: {
      std::size_t n = 0;
      const char* text = luaL_checklstring(L, 1, &n);
      color = parse_color_escape(std::string_view(text, n));
      break;
    }
    case 3:
    case 4: {
      const double r = luaL_checknumber(L, 1);
      const double g = luaL_checknumber(L, 2);
      const double b = luaL_checknumber(L, 3);
      const double a = lua_gettop(L) == 4 ? luaL_checknumber(L, 4) : 1.0;
      color = pack_color(r, g, b, a);
      break;
    }
    default: return luaL_error(L, kArgumentCount);
  }
  // with_host yields 0 results here, or raises when the host record is already borrowed.
  return with_host(L, [&](HostState& host) { host.draw_list.color = color; });
}

int GetDrawColor(lua_State* L) {
  std::uint32_t color = 0;
  // When the record cannot be borrowed, with_host raises and nothing is pushed; otherwise the
  // packed colour is copied out and unpacked below.
  with_host(L, [&](const HostState& host) { color = host.draw_list.color; });
  for (int shift = 0; shift < 32; shift += 8)
    lua_pushnumber(L, static_cast<float>((color >> shift) & 0xFF) / 255.0f);
  return 4;
}

int SetViewport(lua_State* L) {
  std::optional<batcher::ClipRect> viewport;  // none: the whole window
  switch (lua_gettop(L)) {
    case 0: break;
    case 4: {
      const float x = number_arg(L, 1);
      const float y = number_arg(L, 2);
      const float width = number_arg(L, 3);
      const float height = number_arg(L, 4);
      // Width and height become the far corner: (10, 20, 100, 50) gives corners 10, 20 and 110,
      // 70.
      viewport = batcher::ClipRect{x, y, x + width, y + height};
      break;
    }
    default: return luaL_error(L, kArgumentCount);
  }
  return with_host(L, [&](HostState& host) {
    const screen::WindowState& window = host.window;
    // With no arguments the viewport is the window's logical size as read at the moment of this
    // call.
    host.draw_list.viewport =
        viewport.value_or(batcher::ClipRect{0, 0, window.logical_width(), window.logical_height()});
  });
}

int SetDrawLayer(lua_State* L) {
  std::optional<std::int32_t> layer;
  std::int32_t sublayer = 0;
  switch (lua_gettop(L)) {
    // One argument sets the layer; sublayer stays 0, so the key's sublayer resets.
    case 1: layer = low_32_bits(luaL_checkinteger(L, 1)); break;
    case 2: {
      // With two arguments a nil first argument keeps the current layer; the error message prints
      // the Lua type code as a number.
      const int type = lua_type(L, 1);
      if (type != LUA_TNIL && type != LUA_TNUMBER)
        return luaL_error(L, "Expected Nil or Number, got %d", type);
      if (type == LUA_TNUMBER) layer = low_32_bits(luaL_checkinteger(L, 1));
      sublayer = low_32_bits(luaL_checkinteger(L, 2));
      break;
    }
    default: return luaL_error(L, kArgumentCount);
  }
  return with_host(L, [&](HostState& host) {
    batcher::LayerKey& key = host.draw_list.layer;
    // Worked: from key (3, 7), SetDrawLayer(nil, 2) gives (3, 2) and SetDrawLayer(5) gives (5, 0).
    key = batcher::LayerKey{layer.value_or(key.layer), sublayer};
  });
}

int DrawImage(lua_State* L) {
  const int n = lua_gettop(L);
  // 5 is image and rectangle, 6 adds an array layer, 9 adds a UV rectangle, 10 has both.
  if (n != 5 && n != 6 && n != 9 && n != 10) return luaL_error(L, kArgumentCount);
  const ImageArgument image = image_argument(L, 1);
  const float left = number_arg(L, 2);
  const float top = number_arg(L, 3);
  const float width = number_arg(L, 4);
  const float height = number_arg(L, 5);
  std::optional<batcher::UvRect> uv;
  if (n >= 9) {
    const float u0 = number_arg(L, 6);
    const float v0 = number_arg(L, 7);
    const float u1 = number_arg(L, 8);
    const float v1 = number_arg(L, 9);
    uv = batcher::UvRect{u0, v0, u1, v1};
  }
  // The array layer is always the last argument, the 6th or 10th; when absent it is 0, the same as
  // layerIndex 1.
  const std::uint32_t array_layer = n == 6 || n == 10 ? array_layer_arg(L, n) : 0;
  return with_host(L, [&](HostState& host) {
    // The image's texture is resolved inside the borrow because it needs the host record.
    host.draw_list.push_quad(batcher::ClipRect{left, top, left + width, top + height},
                             image_texture(host, image), uv, array_layer);
  });
}

int DrawImageQuad(lua_State* L) {
  const int n = lua_gettop(L);
  // 9 is image and four points, 10 adds an array layer, 17 adds four UV points, 18 has both.
  if (n != 9 && n != 10 && n != 17 && n != 18) return luaL_error(L, kArgumentCount);
  const ImageArgument image = image_argument(L, 1);
  std::array<batcher::Vec2, 4> points;
  // Point i comes from arguments 2 + 2i and 3 + 2i: point 0 from 2 and 3, point 3 from 8 and 9.
  for (int i = 0; i < 4; ++i) {
    points[i].x = number_arg(L, 2 + 2 * i);
    points[i].y = number_arg(L, 3 + 2 * i);
  }
  std::optional<std::array<batcher::Vec2, 4>> uvs;
  if (n >= 17) {
    std::array<batcher::Vec2, 4> given;
    for (int i = 0; i < 4; ++i) {
      // The UV points follow the positions, taking arguments 10 to 17.
      given[i].x = number_arg(L, 10 + 2 * i);
      given[i].y = number_arg(L, 11 + 2 * i);
    }
    uvs = given;
  }
  const std::uint32_t array_layer = n == 10 || n == 18 ? array_layer_arg(L, n) : 0;
  return with_host(L, [&](HostState& host) {
    host.draw_list.push_quad_points(points, image_texture(host, image), uvs, array_layer);
  });
}

// Only the sublayer is reported; the layer part of the key is not returned.
lua::Ret<std::int64_t> GetDrawLayer(const HostState& host) { return host.draw_list.layer.sublayer; }

lua::Ret<std::int64_t> GetAsyncCount(const HostState& host) {
  // The texture manager is borrowed just for this read of its pending-load count.
  return static_cast<std::int64_t>(host.texture_manager.borrow()->outstanding_loads());
}

lua::Ret<> SetClearColor(lua::Context& cx, lua::Rest args) {
  lua_State* L = cx.state();
  std::optional<std::uint32_t> color;
  // Types are tested here rather than checked, so, unlike SetDrawColor, a wrong argument returns
  // early instead of raising.
  if (args.count == 1 && lua_type(L, args.first) == LUA_TSTRING) {
    std::size_t n = 0;
    const char* text = lua_tolstring(L, args.first, &n);
    color = color_escape(std::string_view(text, n));
  } else if (args.count == 3 || args.count == 4) {
    // Alpha starts at 1 for the three-argument form; a single non-number among the arguments makes
    // the whole call change nothing.
    double c[4] = {0, 0, 0, 1};
    bool numbers = true;
    for (int i = 0; i < args.count; ++i) {
      // lua_isnumber takes numeric strings, as luaL_checknumber does; neither allocates.
      if (!lua_isnumber(L, args.first + i))
        numbers = false;
      else
        c[i] = lua_tonumber(L, args.first + i);
    }
    if (numbers) color = pack_color(c[0], c[1], c[2], c[3]);
  }
  // Returns before borrowing the host, so an invalid call succeeds quietly even when the host
  // record is unavailable.
  if (!color) return {};
  auto host = host_state_mut(cx);
  // A host that cannot be borrowed mutably is returned as the call's error.
  if (!host) return std::unexpected(host.error());
  (*host)->clear_color = *color;
  return {};
}

}  // namespace ostrafel::kvx::api
