// The drawing API over a real draw list: colour rules, viewport, layers, argument counts and the
// texture taken from the first argument; the clear colour and the count of running loads.
#include <cmath>

#include "draw_fixture.hpp"
#include "textures/image_fixtures.hpp"

namespace ostrafel::kvx::api {
namespace {

using testing::DrawFixture;

// Each case checks how color_byte turns a channel into a byte: the value is clamped to 0..1,
// scaled by 255 and rounded to nearest with halves going up. So 0.5 gives 127.5, which becomes
// 128, and 0.4/255 gives 0.4, which becomes 0. NaN gives 0, and infinities or huge magnitudes
// clamp to 0 or 255.
TEST(ColorConversion, SinglePrecisionBytes) {
  struct Case {
    double in;
    std::uint8_t out;
  };
  const Case cases[] = {
      {0.5, 128},     {1.0, 255},     {2.0, 255},     {-1.0, 0},          {0.0, 0},
      {0.4 / 255, 0}, {0.5 / 255, 1}, {0.6 / 255, 1}, {NAN, 0},           {INFINITY, 255},
      {-INFINITY, 0}, {1e300, 255},   {-1e300, 0},    {178.0 / 255, 178},
  };
  for (const auto& c : cases) EXPECT_EQ(color_byte(c.in), c.out) << c.in;
  // to_f32 narrows a double to float: magnitudes beyond float range become signed infinity, while
  // the largest float survives unchanged.
  EXPECT_EQ(to_f32(1e300), INFINITY);
  EXPECT_EQ(to_f32(-1e300), -INFINITY);
  EXPECT_EQ(to_f32(3.4028235e38), std::numeric_limits<float>::max());
  EXPECT_EQ(to_f32(3.4028235677973366e38), INFINITY);  // halfway rounds to even: up
  // low_32_bits keeps the low 32 bits as a signed value: 2^32 + 5 gives 5, 2^31 wraps to the most
  // negative int32, and the minimum lua_Integer, whose low 32 bits are zero, gives 0.
  EXPECT_EQ(low_32_bits(4294967296LL + 5), 5);
  EXPECT_EQ(low_32_bits(-1), -1);
  EXPECT_EQ(low_32_bits(2147483648LL), -2147483647 - 1);
  EXPECT_EQ(low_32_bits(std::numeric_limits<lua_Integer>::min()), 0);
}

class Drawing : public DrawFixture {};

// Colours pack as 0xAABBGGRR: (1, 0, 0) gives 0xFF0000FF. Channels clamp and NaN counts as 0. A
// string must be exactly '^' plus a digit, or '^x' plus six hex digits; any other string, or a
// lone number, sets opaque white. Numeric strings convert in the three- and four-argument forms.
TEST_F(Drawing, SetDrawColorForms) {
  struct Case {
    const char* args;
    std::uint32_t color;
  };
  const Case cases[] = {
      {"1, 0, 0", 0xFF0000FF},
      {"0.5, 0.5, 0.5, 0.5", 0x80808080},
      {"2, -1, 0", 0xFF0000FF},
      {"0/0, 1, 1", 0xFFFFFF00},
      {"'^3'", 0xFFFF0000},
      {"'^xff8000'", 0xFF0080FF},
      {"'^3text'", 0xFFFFFFFF},
      {"'^xZZZZZZ'", 0xFFFFFFFF},
      {"'blue'", 0xFFFFFFFF},
      {"5", 0xFFFFFFFF},
      {"'1', '0', '0.5'", 0xFF8000FF},
      {"0, 0, 0, 0", 0x00000000},
  };
  for (const auto& c : cases) {
    // Setting a sentinel before each call shows that the call itself wrote the expected colour.
    list().color = 0x12345678;
    EXPECT_EQ(run(std::string("SetDrawColor(") + c.args + ")"), "ok:") << c.args;
    EXPECT_EQ(list().color, c.color) << c.args;
  }
  struct Bad {
    const char* args;
    const char* error;
  };
  // Only one, three or four arguments are accepted, and wrong types raise Lua's standard
  // bad-argument message naming the position.
  const Bad bad[] = {
      {"", "Unexpected number of arguments"},
      {"1, 2", "Unexpected number of arguments"},
      {"1, 2, 3, 4, 5", "Unexpected number of arguments"},
      {"{}", "bad argument #1 to 'SetDrawColor' (string expected, got table)"},
      {"1, {}, 0", "bad argument #2 to 'SetDrawColor' (number expected, got table)"},
      {"1, 1, 1, 'x'", "bad argument #4 to 'SetDrawColor' (number expected, got string)"},
  };
  for (const auto& b : bad) {
    list().color = 0x12345678;
    std::string out = run(std::string("SetDrawColor(") + b.args + ")");
    // Errors come back as 'err: runtime error: test:1: ' followed by the message and a newline.
    EXPECT_TRUE(starts_with(out, std::string("err: runtime error: test:1: ") + b.error + "\n"))
        << out;
    // A rejected call leaves the sentinel in place, so the colour is never partly written.
    EXPECT_EQ(list().color, 0x12345678u) << b.args;
  }
}

// The expected values are computed in float, so GetDrawColor answers with single-precision
// channels widened to double. The extra arguments 1, 2, 3 are ignored.
TEST_F(Drawing, GetDrawColorIsSinglePrecision) {
  auto c = numbers("SetDrawColor('^8') return GetDrawColor(1, 2, 3)");
  ASSERT_EQ(c.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c[i], static_cast<double>(178.0f / 255.0f));
  EXPECT_EQ(c[3], 1.0);
  // 0.5 is stored as byte 128 and reads back as 128/255, not 0.5, so the byte rounding is visible
  // to Lua.
  c = numbers("SetDrawColor(0.5, 0, 1, 0) return GetDrawColor()");
  EXPECT_EQ(c, (std::vector<double>{static_cast<double>(128.0f / 255.0f), 0, 1, 0}));
}

// Positions are offset by the viewport origin: the 5 x 5 image at (0, 0) lands at (10, 20)-(15,
// 25). The clip is the viewport, x 10..110 and y 20..70. The image at x -5..0 lies wholly left of
// the viewport and is dropped.
TEST_F(Drawing, ViewportOffsetsAndClips) {
  ASSERT_EQ(
      run("SetViewport(10, 20, 100, 50) DrawImage(nil, 0, 0, 5, 5) DrawImage(nil, -5, 0, 5, 5)"),
      "ok:");
  auto drawn = items();
  ASSERT_EQ(drawn.size(), 1u);
  const batcher::DrawItem& item = drawn[0];
  // Corners run top-left, top-right, bottom-right, bottom-left.
  const std::array<batcher::Vec2, 4> corners = {{{10, 20}, {15, 20}, {15, 25}, {10, 25}}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(item.positions[i].x, corners[i].x);
    EXPECT_EQ(item.positions[i].y, corners[i].y);
  }
  EXPECT_EQ(item.clip.x0, 10);
  EXPECT_EQ(item.clip.y0, 20);
  EXPECT_EQ(item.clip.x1, 110);
  EXPECT_EQ(item.clip.y1, 70);
  EXPECT_EQ(item.color, 0xFFFFFFFFu);

  // Back to the whole window in logical units.
  host_->window.dpi_override = 2.0f;
  ASSERT_EQ(run("SetViewport()"), "ok:");
  EXPECT_EQ(list().viewport.x1, 400);
  EXPECT_EQ(list().viewport.y1, 300);
  // Any count other than zero or four raises, and the viewport set before stays as it was.
  for (const char* args : {"1", "1, 2, 3", "1, 2, 3, 4, 5"}) {
    std::string out = run(std::string("SetViewport(") + args + ")");
    EXPECT_TRUE(starts_with(out, "err: runtime error: test:1: Unexpected number of arguments\n"))
        << out;
  }
  EXPECT_EQ(list().viewport.x1, 400);
}

// Culling tests the quad's bounding box: the first box spans -10..110 and overlaps 0..100, so the
// quad is kept with its corners unclipped; the second box, -30..-20, misses entirely.
TEST_F(Drawing, QuadCulledByItsBoundingBox) {
  ASSERT_EQ(run("SetViewport(0, 0, 100, 100)"
                "DrawImageQuad(nil, -10, 50, 50, -10, 110, 50, 50, 110)"
                "DrawImageQuad(nil, -30, -30, -20, -30, -20, -20, -30, -20)"),
            "ok:");
  auto drawn = items();
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].positions[0].x, -10);
  EXPECT_EQ(drawn[0].positions[2].x, 110);
}

// SetDrawLayer with nil as the layer keeps the layer and sets only the sublayer. A single argument
// resets the sublayer to 0. Values truncate toward zero (1.9 gives 1, -2.5 gives -2) and wrap to
// 32 bits (2^32 + 5 gives 5). GetDrawLayer returns only the sublayer.
TEST_F(Drawing, Layers) {
  struct Case {
    const char* code;
    batcher::LayerKey key;
    double sublayer;
  };
  const Case cases[] = {
      {"SetDrawLayer(3) SetDrawLayer(nil, 7)", {3, 7}, 7},
      {"SetDrawLayer(3, 4) SetDrawLayer(9)", {9, 0}, 0},
      {"SetDrawLayer('3')", {3, 0}, 0},
      {"SetDrawLayer(2^32 + 5)", {5, 0}, 0},
      {"SetDrawLayer(-1, 2^31)", {-1, -2147483647 - 1}, -2147483648.0},
      {"SetDrawLayer(1.9, -2.5)", {1, -2}, -2},
  };
  for (const auto& c : cases) {
    // Starting each case from a default key keeps one case's layer from carrying into the next.
    list().layer = batcher::LayerKey{};
    auto sub = numbers(std::string(c.code) + " return GetDrawLayer()");
    EXPECT_EQ(list().layer, c.key) << c.code;
    EXPECT_EQ(sub, std::vector<double>{c.sublayer}) << c.code;
  }
  struct Bad {
    const char* args;
    const char* error;
  };
  // With two arguments, the first is not converted from a string and must be nil or a number. A
  // lone nil fails as a bad argument instead.
  const Bad bad[] = {
      {"'3', 1", "Expected Nil or Number, got 4"},
      {"true, 1", "Expected Nil or Number, got 1"},
      {"ffi.new('int', 1), 1", "Expected Nil or Number, got 10"},
      {"{}, 1", "Expected Nil or Number, got 5"},
      {"", "Unexpected number of arguments"},
      {"1, 2, 3", "Unexpected number of arguments"},
      {"nil", "bad argument #1 to 'SetDrawLayer' (number expected, got nil)"},
      {"nil, 'x'", "bad argument #2 to 'SetDrawLayer' (number expected, got string)"},
  };
  for (const auto& b : bad) {
    // The sentinel {8, 9} shows that each rejected call leaves the layer untouched.
    list().layer = batcher::LayerKey{8, 9};
    std::string out = run(std::string("local ffi = require('ffi') SetDrawLayer(") + b.args + ")");
    EXPECT_TRUE(starts_with(out, std::string("err: runtime error: test:1: ") + b.error + "\n"))
        << out;
    EXPECT_EQ(list().layer, (batcher::LayerKey{8, 9})) << b.args;
  }
}

// "nil, 1, 2, ..." with n arguments in all.
std::string image_args(int n) {
  // n = 0 gives an empty list, n = 1 gives "nil" and n = 3 gives "nil, 1, 2".
  std::string args = "nil";
  for (int i = 1; i < n; ++i) args += ", " + std::to_string(i);
  return n == 0 ? "" : args;
}

// DrawImage takes 5, 6, 9 or 10 arguments, and DrawImageQuad takes 9, 10, 17 or 18.
TEST_F(Drawing, ArgumentCounts) {
  for (int n = 0; n <= 11; ++n) {
    const bool ok = n == 5 || n == 6 || n == 9 || n == 10;
    std::string out = run("DrawImage(" + image_args(n) + ")");
    EXPECT_EQ(out == "ok:", ok) << n << " " << out;
    if (!ok) {
      EXPECT_TRUE(starts_with(out, "err: runtime error: test:1: Unexpected number of arguments\n"));
    }
  }
  for (int n = 8; n <= 19; ++n) {
    const bool ok = n == 9 || n == 10 || n == 17 || n == 18;
    std::string out = run("DrawImageQuad(" + image_args(n) + ")");
    EXPECT_EQ(out == "ok:", ok) << n << " " << out;
  }
  // Each of the eight accepted calls above added exactly one item.
  EXPECT_EQ(items().size(), 8u);
  std::string out = run("DrawImage(nil, 1, 'x', 1, 1)");
  EXPECT_TRUE(starts_with(
      out,
      "err: runtime error: test:1: bad argument #3 to 'DrawImage' (number expected, got string)"))
      << out;
  // A type error on the third argument adds no item.
  EXPECT_EQ(items().size(), 8u);
}

// The fixture writes a 2 x 3 RGBA PNG (24 bytes of pixels) into a temporary folder and publishes
// its path to Lua as the global PNG.
class ImageDrawing : public DrawFixture {
 protected:
  void SetUp() override {
    DrawFixture::SetUp();
    fixtures::PngSpec spec;
    spec.width = 2;
    spec.height = 3;
    spec.pixels = fixtures::pattern(2 * 3 * 4);
    png_ = dir_.file("two.png", fixtures::encode_png(spec));
    lua_pushstring(L(), png_.c_str());
    lua_setglobal(L(), "PNG");
  }
  fixtures::TempDir dir_;
  std::string png_;
};

// In the ten-argument DrawImage, arguments 6 to 9 are u0, v0, u1, v1, spread over the corners as
// (u0,v0), (u1,v0), (u1,v1), (u0,v1); the quad form gives each corner its own pair. A last
// argument of 2 gives array layer 1 and 0 gives 4294967295, which fits one being subtracted in
// 32-bit unsigned arithmetic.
TEST_F(ImageDrawing, TextureOnlyFromALoadedHandle) {
  ASSERT_EQ(
      run("h = NewImageHandle() h:Load(PNG)"
          "DrawImage(h, 1, 2, 3, 4, 0.1, 0.2, 0.3, 0.4, 2)"
          "DrawImageQuad(h, 1, 1, 2, 1, 2, 2, 1, 2, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0)"),
      "ok:");
  auto drawn = items();
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_NE(drawn[0].texture, 0u);
  EXPECT_EQ(drawn[0].array_layer, 1u);
  const float uv[4][2] = {{0.1f, 0.2f}, {0.3f, 0.2f}, {0.3f, 0.4f}, {0.1f, 0.4f}};
  const float quad_u[4] = {0.1f, 0.3f, 0.5f, 0.7f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(drawn[0].uvs[i].x, uv[i][0]);
    EXPECT_EQ(drawn[0].uvs[i].y, uv[i][1]);
    EXPECT_EQ(drawn[1].uvs[i].x, quad_u[i]);
  }
  EXPECT_EQ(drawn[1].array_layer, 4294967295u);

  // Any first argument other than a loaded handle draws without error as an untextured item with
  // layer 0 and zero UVs, whatever UVs were passed.
  for (const char* image : {"nil", "io.stdout", "newproxy(true)", "require('ffi').new('int')",
                            "NewImageHandle()", "{}", "'x'", "print"}) {
    list().reset();
    ASSERT_EQ(run(std::string("DrawImage(") + image + ", 1, 2, 3, 4, 0.1, 0.2, 0.3, 0.4, 2)"),
              "ok:")
        << image;
    drawn = items();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].texture, 0u) << image;
    EXPECT_EQ(drawn[0].array_layer, 0u) << image;
    for (const batcher::Vec2& t : drawn[0].uvs) EXPECT_TRUE(t.x == 0 && t.y == 0) << image;
  }
  // Unloaded, the handle draws a plain quad.
  list().reset();
  // h is still the global from the first chunk; once unloaded, it gives no texture.
  ASSERT_EQ(run("h:Unload() DrawImage(h, 1, 2, 3, 4)"), "ok:");
  EXPECT_EQ(items().at(0).texture, 0u);
}

// SetClearColor accepts the same colour forms as SetDrawColor but never raises. A wrong count,
// wrong type or malformed string leaves the clear colour as it was, and a lone number is ignored
// too.
TEST_F(Drawing, ClearColor) {
  struct Case {
    const char* args;
    std::uint32_t color;
  };
  const Case cases[] = {
      {"0, 0, 1", 0xFFFF0000},
      {"1, 0, 0, 0.5", 0x800000FF},
      {"'^2'", 0xFF00FF00},
      {"'1', 0, 0", 0xFF0000FF},
      // Changes nothing, raises nothing.
      {"'junk'", 0x12345678},
      {"'^2x'", 0x12345678},
      {"1, 2", 0x12345678},
      {"{}, 1, 1", 0x12345678},
      {"", 0x12345678},
      {"'^2', '^3'", 0x12345678},
      {"1, 1, 1, 1, 1", 0x12345678},
      {"5", 0x12345678},
  };
  for (const auto& c : cases) {
    host_->clear_color = 0x12345678;
    // The 'return' prefix together with a bare "ok:" shows that the function returns no values.
    EXPECT_EQ(run(std::string("return SetClearColor(") + c.args + ")"), "ok:") << c.args;
    EXPECT_EQ(host_->clear_color, c.color) << c.args;
  }
}

}  // namespace
}  // namespace ostrafel::kvx::api

namespace ostrafel::kvx::api {
namespace {

// A finaliser may run inside any Lua allocation, such as the conversion of a number argument to a
// string, and may call the API itself: the call being read must not hold the host record yet.
class FinaliserDuringArguments : public testing::DrawFixture {};

// The setup stops the collector and defines garbage(), which creates 50 proxies whose finalisers
// record whether pcall(SetDrawColor) succeeded, then restarts collection with pause 0 and a huge
// step multiplier so that the next allocations run the finalisers. In each case, reading the
// arguments converts a number to a string, which allocates.
TEST_F(FinaliserDuringArguments, FindsTheHostRecordFree) {
  const char* setup =
      "collectgarbage('stop')"
      "calls = {}"
      "local function arm()"
      "  local p = newproxy(true)"
      "  getmetatable(p).__gc = function() calls[#calls + 1] = pcall(SetDrawColor, '^2') end "
      "end "
      "function garbage() for i = 1, 50 do arm() end collectgarbage('restart')"
      "  collectgarbage('setpause', 0) collectgarbage('setstepmul', 100000) end ";
  ASSERT_EQ(run(setup), "ok:");
  struct Case {
    const char* call;
  };
  const Case cases[] = {
      {"DrawString(0, 0, 'LEFT', 16, 'VAR', 123456789)"},
      {"DrawStringWidth(16, 'VAR', 987654321)"},
      {"SetDrawColor(42)"},
  };
  for (const auto& c : cases) {
    // The collector settings are restored after the call. The chunk answers true true only if at
    // least one finaliser ran and every one of its API calls succeeded.
    std::string out =
        run(std::string("calls = {} garbage() ") + c.call +
            " collectgarbage('setpause', 200) collectgarbage('setstepmul', 200)"
            " local all = #calls > 0 for _, ok in ipairs(calls) do all = all and ok end"
            " return #calls > 0, all");
    EXPECT_EQ(out, "ok: true true") << c.call;
  }
}

}  // namespace
}  // namespace ostrafel::kvx::api
