// The drawing API: colour, viewport and layer of the frame's draw list, images and plain
// rectangles as quads on it, the count of image loads still running, and the window's clear
// colour. SetDrawColor, GetDrawColor, SetViewport, SetDrawLayer, DrawImage and DrawImageQuad are
// raw functions that read the Lua stack themselves; the other three are plain.
#pragma once
#include <cstdint>
#include <limits>

#include "kvx/host_state.hpp"  // supplies HostState to the bodies
#include "lua/binding.hpp"

namespace ostrafel::kvx::api {

// A Lua number as a single-precision float, as IEEE conversion gives it (out of range becomes an
// infinity) but without the undefined behaviour of a plain cast.
inline float to_f32(double value) {
  // Halfway between FLT_MAX and 2^128: from here on, rounding to nearest gives an infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);  // NaN stays NaN
}
// The colour byte of a component 0..1: trunc(clamp(f32(c) * 255 + 0.5, 0, 255)); NaN gives 0.
std::uint8_t color_byte(double component);
// r | g << 8 | b << 16 | a << 24 from four components 0..1.
std::uint32_t pack_color(double r, double g, double b, double a);
// The low 32 bits of a Lua integer, as a signed value.
std::int32_t low_32_bits(lua_Integer value);

int SetDrawColor(lua_State* L);
int GetDrawColor(lua_State* L);
int SetViewport(lua_State* L);
int SetDrawLayer(lua_State* L);
int DrawImage(lua_State* L);
int DrawImageQuad(lua_State* L);

// The sublayer of the current layer key.
lua::Ret<std::int64_t> GetDrawLayer(const HostState& host);
// Asynchronous image loads begun and not yet applied or failed.
lua::Ret<std::int64_t> GetAsyncCount(const HostState& host);
// (r, g, b[, a]) or one colour escape; anything else changes nothing and raises nothing.
lua::Ret<> SetClearColor(lua::Context& cx, lua::Rest args);

}  // namespace ostrafel::kvx::api
