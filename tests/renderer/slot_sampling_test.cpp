// How fragments reach their quad's texture: on a device without non-uniform indexing of the
// texture arrays (lavapipe) each draw binds the one texture its quads sample. Real pixels from
// lavapipe: every quad shows its own texture, and the picture is byte for byte the one that the
// switch over all slots in the shader draws.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "batcher/batcher.hpp"
#include "renderer/frame_gpu_fixture.hpp"

namespace ostrafel::renderer {
namespace {

using testing::FrameBuilder;
using testing::full;
using testing::rgba_image;

constexpr std::uint32_t kWhite = 0xFFFFFFFF;

struct Picture {
  std::shared_ptr<testing::ValidationLog> log = std::make_shared<testing::ValidationLog>();
  std::unique_ptr<GpuRenderer> renderer;

  Picture(std::uint32_t size, SlotSampling sampling) {
    renderer = testing::lavapipe_renderer(size, size, log, {gfx::TextureFormat::rgba8unorm}, true,
                                          sampling);
    if (!renderer) return;
    renderer->resize(size, size);
    batcher::FrameDrawData first;
    first.uploads.push_back(full(0, rgba_image(1, 1, kWhite), textures::kAtlasSampler));
    EXPECT_TRUE(renderer->render(std::move(first)));
  }
  ~Picture() {
    if (renderer) {
      EXPECT_TRUE(renderer->device().queue().wait_idle());
    }
    renderer.reset();
    for (const auto& m : log->messages) ADD_FAILURE() << "validation: " << m;
  }
  // RGBA bytes of the presented picture.
  std::vector<std::uint8_t> draw(batcher::FrameDrawData frame) {
    EXPECT_TRUE(renderer->render(std::move(frame)));
    auto bytes =
        renderer->device().queue().read_texture(renderer->surface().presented_texture(), 0, 0);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }
};

std::uint32_t colour_of(textures::TextureId id) {
  return 0xFF000000u | (id * 37u & 0xFF) | (id * 91u & 0xFF) << 8 | (id * 53u & 0xFF) << 16;
}

// 40 images, each its own colour, drawn by the batcher in one frame: the first batch holds the
// atlas and 31 of them, the second the atlas and the other 9. Between every two images a glyph-
// sized atlas quad, as a label under each picture puts there, and each image partly under the next.
TEST(SlotSampling, ManyTexturesOnADeviceWithoutIndexingDrawEachQuadWithItsOwn) {
  constexpr std::uint32_t kSize = 96;
  constexpr textures::TextureId kImages = 40;
  Picture p(kSize, SlotSampling::automatic);
  ASSERT_TRUE(p.renderer);
  if (p.renderer->device().non_uniform_indexing())
    GTEST_SKIP() << "the device indexes the texture arrays itself";
  EXPECT_TRUE(p.renderer->one_texture_per_draw());

  std::vector<textures::PendingUpload> uploads;
  for (textures::TextureId id = 1; id <= kImages; ++id)
    uploads.push_back(full(id, rgba_image(4, 4, colour_of(id)), textures::kImageSampler));
  std::vector<batcher::DrawItem> items;
  auto item = [&](float x, float y, float w, float h, textures::TextureId id) {
    batcher::DrawItem it;
    it.positions = {batcher::Vec2{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    it.uvs = {batcher::Vec2{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    it.texture = id;
    it.clip = {0, 0, 1e9f, 1e9f};
    items.push_back(it);
  };
  for (textures::TextureId id = 1; id <= kImages; ++id) {
    const float x = float((id - 1) % 8) * 12, y = float((id - 1) / 8) * 12;
    item(x, y, 16, 8, id);    // the next image covers its right-hand quarter
    item(x, y + 9, 2, 2, 0);  // the label's glyph, from the atlas
  }
  // Five more from both batches' tables, after the second batch has begun.
  for (textures::TextureId id = 1; id <= kImages; id += 8) item(float(id / 8 * 6), 62, 4, 4, id);
  batcher::FrameDrawData frame = batcher::build_batches(items, std::move(uploads), {}, 1);
  ASSERT_EQ(frame.batches.size(), 2u);
  const auto px = p.draw(std::move(frame));
  ASSERT_EQ(px.size(), std::size_t{kSize} * kSize * 4);

  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* c = &px[(std::size_t{y} * kSize + x) * 4];
    return std::uint32_t(c[0]) | std::uint32_t(c[1]) << 8 | std::uint32_t(c[2]) << 16 |
           std::uint32_t(c[3]) << 24;
  };
  for (textures::TextureId id = 1; id <= kImages; ++id) {
    const std::uint32_t x = (id - 1) % 8 * 12, y = (id - 1) / 8 * 12;
    EXPECT_EQ(at(x + 2, y + 4), colour_of(id)) << "image " << id;
    EXPECT_EQ(at(x + 1, y + 10), kWhite) << "the glyph after image " << id;
  }
  for (textures::TextureId id = 1; id <= kImages; id += 8)
    EXPECT_EQ(at(std::uint32_t(id / 8 * 6 + 1), 63), colour_of(id)) << "repeated image " << id;
  // Where two images overlap, the later one is on top, as the painter's order has it.
  for (textures::TextureId id = 1; id < kImages; ++id)
    if (id % 8 != 0) {
      EXPECT_EQ(at(id % 8 * 12 + 1, (id - 1) / 8 * 12 + 4), colour_of(id + 1)) << "image " << id;
    }
  // 40 images, 40 glyphs between them, and the five small quads at the end. A draw binds one
  // texture, and as each picture lies partly under the next and its label just below it, no quad
  // may move past another: every change of texture starts a draw.
  EXPECT_EQ(p.renderer->last_pass_draws(), 2u * kImages + 5);
}

// Three textures with mip chains, filters and wrapping of their own, some with two layers.
std::vector<textures::PendingUpload> varied_textures() {
  std::vector<textures::PendingUpload> out;
  auto pattern = [](std::uint32_t w, std::uint32_t h, std::uint32_t layers, std::uint32_t seed) {
    textures::ImageData img;
    img.width = w;
    img.height = h;
    img.layers = layers;
    for (std::uint32_t i = 0; i < w * h * layers; ++i) {
      const std::uint32_t v = (i * 2654435761u) ^ (seed * 40503u);
      img.bytes.push_back(static_cast<std::uint8_t>(v >> 3));
      img.bytes.push_back(static_cast<std::uint8_t>(v >> 11));
      img.bytes.push_back(static_cast<std::uint8_t>(v >> 19));
      img.bytes.push_back(static_cast<std::uint8_t>(128 + (v >> 27) * 8));
    }
    return img;
  };
  for (std::uint32_t id = 1; id <= 40; ++id) {
    const std::uint32_t w = 4u + id % 5 * 7, h = 3u + id % 7 * 5;  // powers of two and others
    const textures::SamplerOptions s{id % 2, (id / 2) % 2, (id / 4) % 2, (id / 8) % 2};
    const auto mode = id % 3 == 0 ? textures::MipMode::Single : textures::MipMode::Generate;
    out.push_back(full(id, pattern(w, h, id % 4 == 0 ? 2 : 1, id), s, mode));
  }
  return out;
}

// Stretched, shrunk, sheared and tiled quads of many textures over one another in two batches, a
// quad whose two triangles name different slots, slots past the batch's table (the padding reads
// the atlas; past 32 nothing) and a texture that never arrived.
batcher::FrameDrawData varied_frame() {
  FrameBuilder f;
  std::vector<textures::TextureId> first{0}, second{0};
  for (textures::TextureId id = 1; id <= 31; ++id) first.push_back(id);
  for (textures::TextureId id = 32; id <= 40; ++id) second.push_back(id);
  second.push_back(99);  // never uploaded
  f.batch(first);
  for (std::uint32_t slot = 1; slot <= 31; ++slot) {
    const float x = float(slot % 6) * 15, y = float(slot / 6) * 15;
    const float tiles = float(slot % 4) + 0.5f;
    f.quad(x, y, x + 20 + float(slot % 3) * 9, y + 6 + float(slot % 5) * 5,
           0xC0FFFFFFu - slot * 0x01030507u, slot, slot % 2, {-0.3f, 0.1f, tiles, tiles * 0.7f});
  }
  f.quad(2, 2, 90, 5, kWhite, 0);      // the atlas, over everything so far
  f.quad(5, 80, 25, 90, kWhite, 31);   // slot 31 of the full table
  f.quad(60, 80, 70, 90, kWhite, 40);  // past 32: nothing
  f.batch(second, {10, 10, 85, 85});
  for (std::uint32_t slot = 1; slot <= 12; ++slot) {
    const float x = float(slot % 4) * 20, y = 40 + float(slot / 4) * 12;
    f.quad(x, y, x + 30, y + 3 + float(slot), 0xFFFFFFFFu - slot * 0x00110000u, slot, slot % 2,
           {0, 0, 3.5f - float(slot) * 0.25f, 1.5f});
  }
  batcher::FrameDrawData d = f.take();
  // Shear the last quads so that their texture coordinates change along both screen axes.
  for (std::size_t v = d.vertices.size() - 16; v < d.vertices.size(); v += 4) {
    d.vertices[v].pos[0] += 7;
    d.vertices[v + 2].pos[1] += 5;
  }
  // The second triangle of a quad starts at its second vertex: give that one another slot.
  d.vertices[d.vertices.size() - 7].texture_idx = 3;
  return d;
}

// A board of 64 labelled pictures from five textures, each clear of the others by a pixel or
// more (but one stretched over the next row), then a large picture over the middle and a label over
// that: the board's pictures and labels gather into few draws, the ones on top keep their places.
batcher::FrameDrawData board_frame() {
  FrameBuilder f;
  f.batch({0, 1, 2, 3, 4, 5});
  for (std::uint32_t cell = 0; cell < 64; ++cell) {
    const float x = float(cell % 8) * 12, y = float(cell / 8) * 12;
    f.quad(x, y, x + 9, y + 5, 0xE0FFFFFFu, 1 + cell % 5, 0, {0, 0, 1.5f, 1});
    f.quad(x + 1, y + 8, x + 7, y + 9, 0xFF20A0FFu, 0);
  }
  f.quad(20, 20, 70, 60, 0xA0FFFFFFu, 3, 0, {0, 0, 2, 2});
  f.quad(30, 30, 50, 34, kWhite, 0);
  batcher::FrameDrawData d = f.take();
  // One picture's bottom right corner pulled over the next row's pictures, which must stay above.
  d.vertices[8 * 19 + 2].pos = {d.vertices[8 * 19 + 2].pos[0] + 14,
                                d.vertices[8 * 19 + 2].pos[1] + 14};
  return d;
}

TEST(SlotSampling, OneTexturePerDrawDrawsTheSwitchsPixels) {
  constexpr std::uint32_t kSize = 96;
  const struct {
    const char* name;
    batcher::FrameDrawData (*frame)();
    std::size_t switch_draws, per_draw_most;  // 0: not counted
    // One draw per picture and label would be 130 on the board; it takes 14.
  } cases[] = {{"varied", varied_frame, 2, 0}, {"board", board_frame, 1, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint8_t>> pictures;
    std::vector<std::size_t> draws;
    for (SlotSampling s :
         {SlotSampling::slot_switch, SlotSampling::per_draw, SlotSampling::automatic}) {
      Picture p(kSize, s);
      ASSERT_TRUE(p.renderer);
      if (s == SlotSampling::automatic && p.renderer->device().non_uniform_indexing()) continue;
      batcher::FrameDrawData frame = c.frame();
      frame.uploads = varied_textures();
      pictures.push_back(p.draw(std::move(frame)));
      draws.push_back(p.renderer->last_pass_draws());
      ASSERT_EQ(pictures.back().size(), std::size_t{kSize} * kSize * 4);
    }
    EXPECT_EQ(draws[0], c.switch_draws);  // one per batch
    if (c.per_draw_most) {
      EXPECT_LE(draws[1], c.per_draw_most);
    }
    EXPECT_GT(draws[1], draws[0]);
    for (std::size_t i = 1; i < pictures.size(); ++i) {
      std::size_t differing = 0, first = 0;
      for (std::size_t b = 0; b < pictures[0].size(); ++b)
        if (pictures[i][b] != pictures[0][b] && differing++ == 0) first = b;
      EXPECT_EQ(differing, 0u) << "picture " << i << " first differs at pixel ("
                               << first / 4 % kSize << ", " << first / 4 / kSize << ")";
    }
    // The frame shows something of most textures, not a blank the ways agree on.
    std::size_t lit = 0;
    for (std::size_t b = 0; b < pictures[0].size(); b += 4)
      lit += pictures[0][b] != 0 || pictures[0][b + 1] != 0 || pictures[0][b + 2] != 0;
    EXPECT_GT(lit, std::size_t{kSize} * kSize / 3);
  }
}

// Quads of one colour that sample uv (0, 0) of a texture whose texel there is opaque white (the
// batcher's untextured quads, from the atlas) draw without sampling where each draw binds one
// texture, the opaque ones without blending: byte for byte the switch's pixels, also for the quads
// that only look alike (another layer, a texel not quite white or not alone under the filter, one
// corner elsewhere, colours that differ at the corners), and again after partial updates change
// that texel and bring it back.
TEST(SlotSampling, QuadsOfAWhiteTexelDrawTheSwitchsPixelsWithoutSampling) {
  constexpr std::uint32_t kSize = 64;
  auto image = [](std::uint32_t layers, std::uint32_t origin, std::uint32_t rest) {
    textures::ImageData img = rgba_image(4, 4 * layers, rest);
    img.height = 4;
    img.layers = layers;
    for (int c = 0; c < 4; ++c) img.bytes[c] = static_cast<std::uint8_t>(origin >> (8 * c));
    return img;
  };
  auto quads = []() {
    FrameBuilder f;
    f.batch({0, 1, 2, 3, 4});
    f.quad(0, 0, 64, 64, 0xC0FFFFFFu, 4, 0, {0, 0, 3.5f, 2.5f});
    const std::array<float, 4> zero{0, 0, 0, 0};
    for (std::uint32_t i = 0; i < 48; ++i) {
      const float x = float(i % 8) * 7, y = float(i / 8) * 9;
      // Opaque and translucent colours overlapping one another and the pictures between them.
      const std::uint32_t alpha = i % 3 == 0 ? 0x60u : 0xFFu;
      f.quad(x, y, x + 10, y + 6, alpha << 24 | (i * 0x0507F3u & 0xFFFFFF), 0, 0, zero);
      if (i % 5 == 0) f.quad(x + 3, y + 2, x + 9, y + 8, kWhite, 4, 0, {0, 0, 1, 1});
    }
    for (std::uint32_t slot = 1; slot <= 3; ++slot)
      f.quad(float(slot) * 12, 52, float(slot) * 12 + 10, 62, kWhite, slot, 0, zero);
    f.quad(0, 52, 10, 62, kWhite, 0, 1, zero);        // the other layer
    f.quad(50, 52, 60, 62, 0xFF80FF80u, 9, 0, zero);  // past the table: the atlas again
    f.quad(54, 30, 64, 40, kWhite, 0, 0, zero);
    f.quad(54, 41, 64, 51, kWhite, 0, 0, zero);
    f.quad(40, 20, 60, 36, 0xFF2080FFu, 0, 0, zero);
    batcher::FrameDrawData d = f.take();
    // One corner of each samples elsewhere; the last quad's colours differ at its corners.
    d.vertices[d.vertices.size() - 10].tex_coord = {0.5f, 0};
    d.vertices[d.vertices.size() - 5].tex_coord = {0, 0.5f};
    d.vertices[d.vertices.size() - 3].color = 0xFFFF4010u;
    d.vertices[d.vertices.size() - 2].color = 0x8010FF40u;
    return d;
  };
  auto origin = [&](std::uint32_t rgba) {
    batcher::FrameDrawData d = quads();
    d.uploads.push_back(
        textures::PendingUpload{0, textures::PartialUpdate{rgba_image(1, 1, rgba), 0, 0, 0}});
    return d;
  };
  std::vector<std::vector<std::vector<std::uint8_t>>> pictures;
  for (SlotSampling s : {SlotSampling::slot_switch, SlotSampling::per_draw}) {
    Picture p(kSize, s);
    ASSERT_TRUE(p.renderer);
    const bool per_draw = s == SlotSampling::per_draw;
    std::vector<std::vector<std::uint8_t>> frames;
    batcher::FrameDrawData first = quads();
    first.uploads.push_back(full(0, image(2, kWhite, 0xFF3080C0u), textures::kAtlasSampler));
    first.uploads.push_back(full(1, image(1, kWhite, 0xFF0000FFu), textures::kImageSampler));
    first.uploads.push_back(full(2, image(1, kWhite, 0xFF00FF00u), {0, 0, 0, 1}));  // nearest
    first.uploads.push_back(full(3, image(1, 0xFEFFFFFFu, 0xFFFF0000u), textures::kAtlasSampler));
    first.uploads.push_back(full(4, image(1, 0x80402010u, 0xC0A0E040u), textures::kImageSampler));
    frames.push_back(p.draw(std::move(first)));
    // Opaque and translucent ones, in runs between the pictures they overlap.
    if (per_draw) {
      EXPECT_GE(p.renderer->last_pass_colour_draws(), 2u);
      EXPECT_LT(p.renderer->last_pass_colour_draws(), p.renderer->last_pass_draws());
    }
    frames.push_back(p.draw(origin(0xFF2040FFu)));
    if (per_draw) {
      EXPECT_EQ(p.renderer->last_pass_colour_draws(), 1u) << "texture 2's quad alone";
    }
    frames.push_back(p.draw(origin(kWhite)));
    pictures.push_back(std::move(frames));
  }
  for (std::size_t i = 0; i < pictures[0].size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(pictures[1][i].size(), std::size_t{kSize} * kSize * 4);
    std::size_t differing = 0, first = 0;
    for (std::size_t b = 0; b < pictures[0][i].size(); ++b)
      if (pictures[1][i][b] != pictures[0][i][b] && differing++ == 0) first = b;
    EXPECT_EQ(differing, 0u) << "first differs at pixel (" << first / 4 % kSize << ", "
                             << first / 4 / kSize << ")";
  }
  EXPECT_NE(pictures[0][0], pictures[0][1]) << "the changed texel shows";
}

// An index past the frame's vertices names a vertex the buffer holds from an earlier frame; the
// host never reads past the frame's own to find its texture (the sanitizer build would see it),
// and the quads around it still draw.
TEST(SlotSampling, IndexPastTheFramesVerticesIsNotReadOnTheHost) {
  constexpr std::uint32_t kSize = 32;
  Picture p(kSize, SlotSampling::per_draw);
  ASSERT_TRUE(p.renderer);
  // An earlier frame leaves vertex 1000 in the middle of where the second quad goes.
  FrameBuilder earlier;
  earlier.batch({0});
  for (int i = 0; i < 251; ++i) earlier.quad(12, 4, 12, 4, 0);
  p.draw(earlier.take());
  FrameBuilder f;
  f.batch({0, 5})
      .quad(0, 0, 8, 8, kWhite, 1)
      .quad(8, 0, 16, 8, kWhite, 0)
      .quad(16, 0, 24, 8, kWhite, 1);
  batcher::FrameDrawData d = f.take();
  d.indices[6] = d.indices[9] = 1000;  // the first vertex of both triangles of the second quad
  d.uploads.push_back(full(5, rgba_image(1, 1, 0xFF0000FFu)));
  const auto px = p.draw(std::move(d));
  ASSERT_EQ(px.size(), std::size_t{kSize} * kSize * 4);
  for (std::uint32_t x : {2u, 18u}) {
    const std::uint8_t* c = &px[(std::size_t{4} * kSize + x) * 4];
    EXPECT_EQ((std::vector<int>{c[0], c[1], c[2], c[3]}), (std::vector<int>{255, 0, 0, 255}))
        << "x " << x;
  }
}

}  // namespace
}  // namespace ostrafel::renderer
