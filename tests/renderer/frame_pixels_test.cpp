// Whole frames rendered on lavapipe into a headless surface, read back pixel by pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "renderer/frame_gpu_fixture.hpp"
#include "textures/mipmap.hpp"

namespace ostrafel::renderer {
namespace {

using testing::FrameBuilder;
using testing::full;
using testing::rgba_image;

// Every fixture surface is 64 x 64 at first; at() indexes rows of kSize, so tests that resize read
// bytes themselves.
constexpr std::uint32_t kSize = 64;
// As a vertex colour it multiplies a sample by one, leaving it unchanged; as an image it is the
// atlas's first texel.
constexpr std::uint32_t kWhite = 0xFFFFFFFF;

// Channels are ints, not bytes, so gtest prints numbers and EXPECT_NEAR can take differences.
struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
// Lets gtest print a mismatched pixel as (r, g, b, a).
std::ostream& operator<<(std::ostream& os, const Rgba& c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}

// Each test gets its own renderer and validation log; any message the validation layer sends
// during the test becomes a failure in TearDown.
class FramePixels : public ::testing::Test {
 protected:
  void SetUp() override { make(gfx::TextureFormat::bgra8unorm); }

  // Can be called again after TearDown to rebuild the renderer with another surface format or
  // without copy-destination use on the surface.
  void make(gfx::TextureFormat format, bool copy_destination = true) {
    log_ = std::make_shared<testing::ValidationLog>();
    renderer_ = testing::lavapipe_renderer(kSize, kSize, log_, {format}, copy_destination);
    ASSERT_TRUE(renderer_);
    // Until the first resize the renderer is not configured and presents nothing (see FrameSetup
    // below).
    renderer_->resize(kSize, kSize);
    // Texture 0 is the atlas with its white first texel, as the texture manager makes it.
    batcher::FrameDrawData first;
    // Texture 0 becomes a 1 x 1 white image, so quads on slot 0 show their vertex colour exactly;
    // it is rendered once here so every test's first frame already finds it.
    first.uploads.push_back(full(0, rgba_image(1, 1, kWhite), {1, 1, 1, 0}));
    ASSERT_TRUE(renderer_->render(std::move(first)));
  }

  void TearDown() override {
    if (renderer_) {
      // Lets queued GPU work finish before the renderer is destroyed, so validation does not see
      // objects freed while in use.
      ASSERT_TRUE(renderer_->device().queue().wait_idle());
    }
    // The renderer is destroyed before the log is read, so messages raised during its destruction
    // are reported too.
    renderer_.reset();
    // TearDown can run twice when a test calls it itself; make replaces log_, so each log's
    // messages are reported once.
    for (const auto& m : log_->messages) ADD_FAILURE() << "validation: " << m;
  }

  // The last presented picture as RGBA, whatever the surface's channel order.
  std::vector<Rgba> presented() {
    // Level 0, layer 0 of whatever texture the surface last presented.
    auto bytes =
        renderer_->device().queue().read_texture(renderer_->surface().presented_texture(), 0, 0);
    // EXPECT rather than ASSERT so the function still returns; an empty vector then makes at()
    // throw std::out_of_range, which gtest reports as a failure.
    EXPECT_TRUE(bytes);
    std::vector<Rgba> out;
    // bgra8unorm keeps bytes in memory as B, G, R, A, so red is p[2]: colour 0xFF336699 is
    // presented as 0x33, 0x66, 0x99, 0xFF and read back as (0x99, 0x66, 0x33, 255).
    const bool bgra = renderer_->surface_format() == gfx::TextureFormat::bgra8unorm;
    // The i + 3 bound skips a trailing partial pixel.
    for (std::size_t i = 0; bytes && i + 3 < bytes->size(); i += 4) {
      const auto* p = bytes->data() + i;
      out.push_back(bgra ? Rgba{p[2], p[1], p[0], p[3]} : Rgba{p[0], p[1], p[2], p[3]});
    }
    return out;
  }
  static Rgba at(const std::vector<Rgba>& px, std::uint32_t x, std::uint32_t y) {
    // Row-major; widening y to size_t before the multiply keeps the index from wrapping.
    return px.at(std::size_t{y} * kSize + x);
  }

  // take() closes the last batch; the uploads replace any the builder's data held.
  Result<FrameStatus> draw(FrameBuilder& f, std::vector<textures::PendingUpload> uploads = {}) {
    batcher::FrameDrawData d = f.take();
    d.uploads = std::move(uploads);
    return renderer_->render(std::move(d));
  }

  std::shared_ptr<testing::ValidationLog> log_;
  std::unique_ptr<GpuRenderer> renderer_;
};

// What an empty frame with the default clear colour presents.
constexpr Rgba kBlack{0, 0, 0, 255};

TEST_F(FramePixels, EmptyFrameIsOpaqueBlack) {
  FrameBuilder f;
  ASSERT_TRUE(draw(f));
  auto px = presented();
  ASSERT_EQ(px.size(), kSize * kSize);
  // Every one of the 64 * 64 pixels is checked, not a sample.
  for (const Rgba& c : px) ASSERT_EQ(c, kBlack);
}

// Clear colours use the vertex colours' byte order: 0xFFFF0000 is blue 255, and 0x00336699 is red
// 0x99, green 0x66, blue 0x33 with its zero alpha dropped.
TEST_F(FramePixels, ClearColourFillsWhatNoQuadCovers) {
  struct Case {
    std::uint32_t clear;
    Rgba expected;
  };
  // Alpha is ignored: the window is always opaque.
  const Case cases[] = {{0xFFFF0000, {0, 0, 255, 255}}, {0x00336699, {0x99, 0x66, 0x33, 255}}};
  for (const auto& c : cases) {
    FrameBuilder f;
    // Only the 8 x 8 corner is covered, so (4, 4) shows the quad and (40, 40) the clear colour.
    f.batch({0}).quad(0, 0, 8, 8, 0xFF00FF00);
    batcher::FrameDrawData d = f.take();
    // Set after take(), since the clear colour belongs to the frame data, not the builder.
    d.clear_color = c.clear;
    ASSERT_TRUE(renderer_->render(std::move(d)));
    auto px = presented();
    EXPECT_EQ(at(px, 4, 4), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(at(px, 40, 40), c.expected);
  }
}

TEST_F(FramePixels, UntexturedQuadKeepsItsExactColourBytes) {
  for (auto format : {gfx::TextureFormat::bgra8unorm, gfx::TextureFormat::rgba8unorm}) {
    // The first pass uses SetUp's bgra renderer; the rgba pass tears it down, reporting its
    // validation messages, and builds a new one.
    if (format != gfx::TextureFormat::bgra8unorm) {
      TearDown();
      make(format);
    }
    FrameBuilder f;
    f.batch({0}).quad(0, 0, kSize, kSize, 0xFF336699);  // red 0x99, green 0x66, blue 0x33
    ASSERT_TRUE(draw(f));
    auto px = presented();
    EXPECT_EQ(at(px, 10, 10), (Rgba{0x99, 0x66, 0x33, 255})) << gfx::format_name(format);
    // The quad reaches x = 64, so the last pixel is covered too.
    EXPECT_EQ(at(px, 63, 63), (Rgba{0x99, 0x66, 0x33, 255})) << gfx::format_name(format);
  }
}

// Without copy-destination use the surface must be drawn by a blit. The second pass at 32 x 32
// checks the texture rebuilt by resize; at() assumes a 64-pixel row, so pixels are read by hand.
TEST_F(FramePixels, BlitDrawsWhereTheSurfaceRefusesCopies) {
  TearDown();
  make(gfx::TextureFormat::bgra8unorm, false);
  for (std::uint32_t size : {kSize, 32u}) {  // again after a resize: a new source texture
    renderer_->resize(size, size);
    FrameBuilder f;
    // The white quad starts at y = 8, so the top-right pixel stays uncovered and black.
    f.batch({0}).quad(0, 0, 8, 8, 0xFF336699).quad(8, 8, float(size), float(size), kWhite);
    ASSERT_TRUE(draw(f));
    auto bytes =
        renderer_->device().queue().read_texture(renderer_->surface().presented_texture(), 0, 0);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), std::size_t{size} * size * 4);
    auto px = [&](std::uint32_t x, std::uint32_t y) {
      const auto* p = bytes->data() + (std::size_t{y} * size + x) * 4;
      // The surface here is always bgra8unorm, so red is p[2].
      return Rgba{p[2], p[1], p[0], p[3]};
    };
    EXPECT_EQ(px(3, 3), (Rgba{0x99, 0x66, 0x33, 255}));
    EXPECT_EQ(px(size - 1, size - 1), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(px(size - 1, 0), kBlack);
  }
}

// Alpha 0x80 is 128 of 255: white over opaque black gives 255 * 128 / 255 = 128 per channel, with
// one step allowed for rounding, while the presented alpha stays 255.
TEST_F(FramePixels, HalfAlphaBlendsToAboutHalf) {
  FrameBuilder f;
  f.batch({0}).quad(0, 0, kSize, kSize, 0x80FFFFFF);
  ASSERT_TRUE(draw(f));
  Rgba c = at(presented(), 20, 20);
  EXPECT_NEAR(c.r, 128, 1);
  EXPECT_NEAR(c.g, 128, 1);
  EXPECT_NEAR(c.b, 128, 1);
  EXPECT_EQ(c.a, 255);
}

// (2, 60) black shows y is not flipped, (60, 2) black shows x is not mirrored, and (2, 10), just
// below the 8-pixel height, shows width and height are not swapped.
TEST_F(FramePixels, PictureIsNotUpsideDown) {
  FrameBuilder f;
  f.batch({0}).quad(0, 0, 16, 8, kWhite);  // top-left corner, wider than high
  ASSERT_TRUE(draw(f));
  auto px = presented();
  EXPECT_EQ(at(px, 2, 2), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(at(px, 14, 6), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(at(px, 2, 60), kBlack);
  EXPECT_EQ(at(px, 60, 2), kBlack);
  EXPECT_EQ(at(px, 2, 10), kBlack);
}

TEST_F(FramePixels, TwoTexturesInOneBatchBothDraw) {
  FrameBuilder f;
  // Slot n samples the batch's nth texture: slot 1 is texture 5 and slot 2 texture 6, both
  // uploaded in the same frame that draws them.
  f.batch({0, 5, 6}).quad(0, 0, 32, kSize, kWhite, 1).quad(32, 0, kSize, kSize, kWhite, 2);
  ASSERT_TRUE(
      draw(f, {full(5, rgba_image(2, 2, 0xFF0000FF)), full(6, rgba_image(2, 2, 0xFF00FF00))}));
  auto px = presented();
  EXPECT_EQ(at(px, 10, 10), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(px, 50, 10), (Rgba{0, 255, 0, 255}));
}

// 0xFF808080 is grey 128 and the texel is (255, 192, 64): 128 * 255 / 255 = 128, 128 * 192 / 255 ≈
// 96, 128 * 64 / 255 ≈ 32.
TEST_F(FramePixels, VertexColourMultipliesTheSample) {
  FrameBuilder f;
  f.batch({0, 5}).quad(0, 0, kSize, kSize, 0xFF808080, 1);
  ASSERT_TRUE(draw(f, {full(5, rgba_image(2, 2, 0xFF40C0FF))}));  // r 255, g 192, b 64
  Rgba c = at(presented(), 30, 30);
  EXPECT_NEAR(c.r, 128, 1);
  EXPECT_NEAR(c.g, 96, 1);
  EXPECT_NEAR(c.b, 32, 1);
}

TEST_F(FramePixels, ArrayLayerAndMipLevelArePicked) {
  // 4 x 4, 2 layers, 3 levels each; every (layer, level) has its own colour.
  const std::uint32_t colours[2][3] = {{0xFF0000FF, 0xFF00FF00, 0xFFFF0000},
                                       {0xFF00FFFF, 0xFFFF00FF, 0xFFFFFF00}};
  textures::ImageData img;
  img.width = img.height = 4;
  img.layers = 2;
  img.mip_level_count = 3;
  // Bytes are laid out layer by layer, each layer's levels in order; sides 4 >> level give 4, 2
  // and 1.
  for (int layer = 0; layer < 2; ++layer)
    for (std::uint32_t level = 0; level < 3; ++level) {
      auto part = rgba_image(4 >> level, 4 >> level, colours[layer][level]);
      img.bytes.insert(img.bytes.end(), part.bytes.begin(), part.bytes.end());
    }
  FrameBuilder f;
  f.batch({0, 9})
      .quad(0, 0, 4, 4, kWhite, 1, 1)     // one texel per pixel: level 0 of layer 1
      .quad(10, 0, 11, 1, kWhite, 1, 1)   // the whole texture in one pixel: level 2
      .quad(20, 0, 22, 2, kWhite, 1, 0);  // two texels per pixel: level 1 of layer 0
  // FromImage takes the image's own three levels instead of computing them.
  ASSERT_TRUE(draw(f, {full(9, std::move(img), {0, 0, 0, 0}, textures::MipMode::FromImage)}));
  auto px = presented();
  // Layer 1 level 0 is 0xFF00FFFF (yellow), layer 1 level 2 is 0xFFFFFF00 (cyan), layer 0 level 1
  // is 0xFF00FF00 (green).
  EXPECT_EQ(at(px, 1, 1), (Rgba{255, 255, 0, 255}));
  EXPECT_EQ(at(px, 10, 0), (Rgba{0, 255, 255, 255}));
  EXPECT_EQ(at(px, 20, 0), (Rgba{0, 255, 0, 255}));
}

// BC7 mode 6 block of one colour: both endpoints (r, g, b, a) as 7 bits plus a shared p-bit.
std::vector<std::uint8_t> bc7_solid(std::uint8_t r7, std::uint8_t g7, std::uint8_t b7,
                                    std::uint8_t a7) {
  // Starts zeroed, so put only has to set one-bits; the 65 header bits leave 63 index bits, all
  // zero.
  std::vector<std::uint8_t> block(16, 0);
  int bit = 0;
  // Appends count bits of value, least significant first, at the running position: block bit n is
  // byte n / 8, bit n % 8.
  auto put = [&](std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i, ++bit)
      if (value >> i & 1) block[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
  };
  // The mode field is six zeros then a one, so bits 0 to 5 stay clear and bit 6 is set.
  put(1u << 6, 7);  // mode 6
  // Each channel's two endpoints are equal, so every texel gets that colour whatever its index.
  for (std::uint8_t c : {r7, g7, b7, a7}) {
    put(c, 7);
    put(c, 7);
  }
  // A p-bit of 1 is appended to each 7-bit endpoint: 127 becomes 255, 64 becomes 129 and 0 becomes
  // 1.
  put(1, 1);  // p-bits
  put(1, 1);
  return block;  // all indices zero
}

TEST_F(FramePixels, CompressedBlocksDecodeToTheirColours) {
  textures::ImageData bc1;
  bc1.format = textures::TextureFormat::Bc1RgbaUnorm;
  bc1.width = bc1.height = 4;
  // Little-endian 0xF800 is 565 red at full and 0x001F is blue; since colour 0 is the larger, the
  // block is in four-colour opaque mode, and index 0 picks colour 0.
  bc1.bytes = {0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0};  // colour 0 pure red (565), indices 0
  textures::ImageData bc7;
  bc7.format = textures::TextureFormat::Bc7RgbaUnorm;
  bc7.width = bc7.height = 4;
  const auto bc7_block = bc7_solid(127, 64, 0, 127);
  bc7.bytes.assign(bc7_block.begin(), bc7_block.end());  // (255, 129, 1, 255)
  FrameBuilder f;
  f.batch({0, 3, 4}).quad(0, 0, 32, kSize, kWhite, 1).quad(32, 0, kSize, kSize, kWhite, 2);
  ASSERT_TRUE(draw(f, {full(3, std::move(bc1)), full(4, std::move(bc7))}));
  auto px = presented();
  EXPECT_EQ(at(px, 10, 10), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(px, 50, 10), (Rgba{255, 129, 1, 255}));
}

// Batch 1 is clipped to x < 32; batch 2's clip lies right of the 64-pixel surface and is skipped;
// batch 3 must still draw its 8 x 8 green square at y 40 to 48.
TEST_F(FramePixels, ScissorClipsAndEmptyClipsSkipOnlyTheirBatch) {
  FrameBuilder f;
  f.batch({0}, {0, 0, 32, 1e9f}).quad(0, 0, kSize, kSize, kWhite);
  f.batch({0}, {100, 0, 200, 10}).quad(0, 0, kSize, kSize, 0xFF0000FF);  // off the surface
  f.batch({0}, {0, 40, 8, 48}).quad(0, 0, kSize, kSize, 0xFF00FF00);
  ASSERT_TRUE(draw(f));
  auto px = presented();
  EXPECT_EQ(at(px, 31, 5), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(at(px, 32, 5), kBlack);
  EXPECT_EQ(at(px, 4, 44), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(at(px, 40, 44), kBlack);
}

TEST_F(FramePixels, ScaleMapsLogicalUnitsToPixels) {
  FrameBuilder f;
  // At scale 2 the quad spans the whole surface and the clip ends at pixel 16, so pixel 15 is
  // white and 16 is black.
  f.batch({0}, {0, 0, 8, 8}).quad(0, 0, 32, 32, kWhite);  // 8 x 8 logical at scale 2 = 16 px
  batcher::FrameDrawData d = f.take();
  d.scale = 2.0f;
  ASSERT_TRUE(renderer_->render(std::move(d)));
  auto px = presented();
  EXPECT_EQ(at(px, 15, 15), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(at(px, 16, 15), kBlack);
}

// Texture 77 was never uploaded: its quad draws nothing, yet the slot-0 quad in the same batch
// still draws.
TEST_F(FramePixels, TextureNotYetUploadedDrawsNothing) {
  FrameBuilder f;
  f.batch({0, 77}).quad(0, 0, 32, 32, kWhite, 1).quad(32, 32, 64, 64, kWhite, 0);
  ASSERT_TRUE(draw(f));
  auto px = presented();
  EXPECT_EQ(at(px, 10, 10), kBlack);
  EXPECT_EQ(at(px, 40, 40), (Rgba{255, 255, 255, 255}));
}

TEST_F(FramePixels, TruncatedUploadIsRefusedAndDrawsNothing) {
  textures::ImageData img = rgba_image(4, 4, 0xFF0000FF);
  // A 4 x 4 RGBA image needs 64 bytes; 40 is short, so the upload is refused while the frame
  // itself succeeds.
  img.bytes.resize(40);
  FrameBuilder f;
  f.batch({0, 8}).quad(0, 0, kSize, kSize, kWhite, 1);
  ASSERT_TRUE(draw(f, {full(8, std::move(img))}));
  EXPECT_EQ(renderer_->texture(8), nullptr);
  EXPECT_EQ(at(presented(), 10, 10), kBlack);
}

// Textures the device cannot make are refused before it sees them: a side or a layer count beyond
// its limits, or more bytes than it allocates at once. The renderer reports such an upload with
// what its id still shows, and the device goes on drawing.
TEST_F(FramePixels, TexturesTheDeviceCannotMakeFailAndTheDeviceGoesOn) {
  gfx::Device& device = renderer_->device();
  const gfx::AdapterLimits limits = device.adapter().limits;
  struct Case {
    std::uint32_t width, height, layers;
    const char* why;
  };
  // Each case exceeds exactly one limit by one.
  std::vector<Case> cases = {
      {limits.max_texture_dimension_2d + 1, 1, 1, "the device takes at most"},
      {1, limits.max_texture_dimension_2d + 1, 1, "the device takes at most"},
      {4, 4, limits.max_texture_array_layers + 1, "the device takes at most"},
  };
  // Whole layers of the largest side until they pass the largest allocation (3 GiB on lavapipe).
  const std::uint64_t layer_bytes =
      std::uint64_t{limits.max_texture_dimension_2d} * limits.max_texture_dimension_2d * 4;
  // With a side of 16384 a layer is 1 GiB, so 3 GiB gives 3 + 1 = 4 layers, the first count over
  // the allocation limit.
  const std::uint64_t layers = limits.max_memory_allocation_size / layer_bytes + 1;
  // Added only when the device reports an allocation limit and the layer count is itself allowed,
  // so the texture fails for its size alone.
  if (limits.max_memory_allocation_size != 0 && layers <= limits.max_texture_array_layers)
    cases.push_back({limits.max_texture_dimension_2d, limits.max_texture_dimension_2d,
                     static_cast<std::uint32_t>(layers), "more than the device allocates at once"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " +
                 std::to_string(c.layers));
    gfx::TextureDescriptor desc;
    desc.label = "too large";
    desc.width = c.width;
    desc.height = c.height;
    desc.layers = c.layers;
    desc.usage = gfx::texture_copy_dst | gfx::texture_binding;
    auto texture = device.create_texture(desc);
    ASSERT_FALSE(texture);
    EXPECT_NE(texture.error().message().find(c.why), std::string::npos)
        << texture.error().message();
  }

  // A full-window quad of texture 9, with one upload for it.
  auto draw_with = [&](textures::ImageData image) {
    FrameBuilder f;
    f.batch({0, 9}).quad(0, 0, kSize, kSize, kWhite, 1);
    return draw(f, {full(9, std::move(image))});
  };
  // The first oversized upload for id 9 fails; nothing was shown under that id yet, so shown is
  // empty and no texture exists.
  ASSERT_TRUE(draw_with(rgba_image(limits.max_texture_dimension_2d + 1, 1, 0xFF0000FF)));
  auto failed = renderer_->take_failed_uploads();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, 9u);
  EXPECT_FALSE(failed[0].shown);
  EXPECT_EQ(renderer_->texture(9), nullptr);

  ASSERT_TRUE(draw_with(rgba_image(2, 2, 0xFF00FF00)));
  EXPECT_TRUE(renderer_->take_failed_uploads().empty());
  // Now the failure reports the 2 x 2 texture the id still shows, and that texture keeps drawing
  // green.
  ASSERT_TRUE(draw_with(rgba_image(1, limits.max_texture_dimension_2d + 1, 0xFF0000FF)));
  failed = renderer_->take_failed_uploads();
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed[0].shown);
  EXPECT_EQ(failed[0].shown->width, 2u);
  EXPECT_EQ(failed[0].shown->height, 2u);
  EXPECT_EQ(at(presented(), 10, 10), (Rgba{0, 255, 0, 255}));
}

// render(nullopt) means no new draw data: the last picture is presented again, one present more.
TEST_F(FramePixels, NothingNewPresentsThePreviousPictureAgain) {
  FrameBuilder f;
  f.batch({0}).quad(0, 0, kSize, kSize, 0xFF0000FF);
  ASSERT_TRUE(draw(f));
  const auto presents = renderer_->surface().present_count();
  ASSERT_TRUE(renderer_->render(std::nullopt));
  EXPECT_EQ(renderer_->surface().present_count(), presents + 1);
  EXPECT_EQ(at(presented(), 5, 5), (Rgba{255, 0, 0, 255}));
}

// A failed acquire skips presenting, yet the changed frame is drawn offscreen; the asked-for
// redraw without new data then presents it. Timeout draws green, outdated blue (0xFFFF0000).
TEST_F(FramePixels, FailedAcquireStillDrawsTheChangedFrameOffscreen) {
  for (auto status : {gfx::AcquireStatus::timeout, gfx::AcquireStatus::outdated}) {
    const auto presents = renderer_->surface().present_count();
    renderer_->surface().fail_next_acquire(status);
    FrameBuilder g;
    g.batch({0}).quad(0, 0, kSize, kSize,
                      status == gfx::AcquireStatus::timeout ? 0xFF00FF00 : 0xFFFF0000);
    auto result = draw(g);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, FrameStatus::redraw_wanted);
    EXPECT_EQ(renderer_->surface().present_count(), presents);
    // The redraw it asked for presents the new picture without new draw data.
    ASSERT_TRUE(renderer_->render(std::nullopt));
    Rgba want = status == gfx::AcquireStatus::timeout ? Rgba{0, 255, 0, 255} : Rgba{0, 0, 255, 255};
    EXPECT_EQ(at(presented(), 5, 5), want);
  }
  // Without a changed frame a failed acquire just skips.
  renderer_->surface().fail_next_acquire(gfx::AcquireStatus::timeout);
  // With no changed frame there is nothing to redraw, so the status is done.
  auto result = renderer_->render(std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, FrameStatus::done);
}

// A lost surface cannot be configured back (its window is gone): the frame says so, now and at
// every later frame, and presents nothing.
TEST_F(FramePixels, LostSurfaceIsReportedForGood) {
  // surface_lost is returned for the frame with data and again for the later empty one, and
  // nothing is ever presented.
  const auto presents = renderer_->surface().present_count();
  renderer_->surface().fail_next_acquire(gfx::AcquireStatus::lost);
  FrameBuilder f;
  f.batch({0}).quad(0, 0, kSize, kSize, 0xFF00FF00);
  auto result = draw(f);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, FrameStatus::surface_lost);
  result = renderer_->render(std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, FrameStatus::surface_lost);
  EXPECT_EQ(renderer_->surface().present_count(), presents);
}

// Frame 1 uploads texture 5 and caches a bind group for it; frame 2 draws it while releasing it,
// so it must still show red before being destroyed and its cached group dropped.
TEST_F(FramePixels, ReleasedTextureIsDrawnInItsLastFrameThenDestroyed) {
  FrameBuilder f;
  f.batch({0, 5}).quad(0, 0, kSize, kSize, kWhite, 1);
  ASSERT_TRUE(draw(f, {full(5, rgba_image(1, 1, 0xFF0000FF))}));
  ASSERT_GT(renderer_->cached_bind_groups(), 0u);
  FrameBuilder g;
  g.batch({0, 5}).quad(0, 0, kSize, kSize, kWhite, 1);
  batcher::FrameDrawData d = g.take();
  d.released = {5};
  ASSERT_TRUE(renderer_->render(std::move(d)));
  EXPECT_EQ(at(presented(), 5, 5), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(renderer_->texture(5), nullptr);
  EXPECT_EQ(renderer_->cached_bind_groups(), 0u);
}

// Textures 5 and 6 share kImageSampler, so one sampler serves both and the atlas's options need a
// second. The same texture list next frame reuses the single cached group.
TEST_F(FramePixels, OneSamplerPerOptionSetAndCachedBindGroups) {
  FrameBuilder f;
  f.batch({0, 5, 6}).quad(0, 0, 8, 8, kWhite, 1).quad(8, 0, 16, 8, kWhite, 2);
  ASSERT_TRUE(draw(f, {full(5, rgba_image(1, 1, kWhite), textures::kImageSampler),
                       full(6, rgba_image(1, 1, kWhite), textures::kImageSampler)}));
  EXPECT_EQ(renderer_->sampler_count(), 2u);  // the atlas's and the images'
  EXPECT_EQ(renderer_->cached_bind_groups(), 1u);
  FrameBuilder g;
  g.batch({0, 5, 6}).quad(0, 0, 8, 8, kWhite, 1);
  ASSERT_TRUE(draw(g));
  EXPECT_EQ(renderer_->cached_bind_groups(), 1u);
}

// 64 images drawn four batches a frame in an order that changes every frame, as a scrolled view
// draws them: the cache holds the groups of the last few frames only, and the descriptor pools
// their sets come from stop growing once the first frames have filled them.
TEST_F(FramePixels, BindGroupCacheStaysBoundedUnderAChangingOrder) {
  // 64 ids fill four batches of 16 slots, each batch led by the atlas in slot 0.
  constexpr textures::TextureId kImages = 64;
  constexpr std::size_t kBatches = 4, kPerBatch = 16;
  std::vector<textures::PendingUpload> uploads;
  for (textures::TextureId id = 1; id <= kImages; ++id)
    uploads.push_back(
        full(id, rgba_image(1, 1, 0xFF000000u | std::uint32_t(id * 3)), textures::kImageSampler));
  FrameBuilder none;
  // An empty frame carrying only the uploads, so later frames draw only.
  ASSERT_TRUE(draw(none, std::move(uploads)));

  std::vector<textures::TextureId> order(kImages);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i + 1;
  std::size_t pools_after_warm_up = 0;
  std::size_t most_cached = 0;
  for (int frame = 0; frame < 120; ++frame) {
    // A rotation and a stride walk: every frame's batches hold lists no earlier frame drew.
    std::rotate(order.begin(), order.begin() + 1 + frame % 7, order.end());
    if (frame % 3 == 0) std::swap(order[frame % kImages], order[(frame * 5 + 1) % kImages]);
    FrameBuilder f;
    for (std::size_t b = 0; b < kBatches; ++b) {
      std::vector<textures::TextureId> ids{0};
      ids.insert(ids.end(), order.begin() + b * kPerBatch, order.begin() + (b + 1) * kPerBatch);
      f.batch(ids);
      for (std::uint32_t slot = 1; slot <= kPerBatch; ++slot)
        f.quad(float(slot * 3), float(b * 3), float(slot * 3 + 3), float(b * 3 + 3), kWhite, slot);
    }
    ASSERT_TRUE(draw(f));
    most_cached = std::max(most_cached, renderer_->cached_bind_groups());
    // The pool count after 21 frames must still hold at the end, so later frames reuse pool space.
    if (frame == 20) pools_after_warm_up = renderer_->device().descriptor_pool_count();
  }
  // Four batches a frame over three frames gives at most 12 groups.
  EXPECT_LE(most_cached, kBatches * 3) << "the groups of the last three frames";
  EXPECT_GE(renderer_->cached_bind_groups(), kBatches);
  EXPECT_EQ(renderer_->device().descriptor_pool_count(), pools_after_warm_up);
  // The last frame drew its own textures, not those of an older group.
  const auto px = presented();
  for (std::uint32_t slot = 1; slot <= kPerBatch; ++slot) {
    const std::uint32_t id = std::uint32_t(order[slot - 1]);
    // Batch 0's row is y = 1 and x = 3s + 1 is inside square s; the expected red is the id that
    // slot held in the last order, times 3.
    EXPECT_EQ(at(px, slot * 3 + 1, 1), (Rgba{int(id * 3 & 0xFF), 0, 0, 255})) << "slot " << slot;
  }
}

TEST_F(FramePixels, GeneratedMipLevelsReachTheTexture) {
  textures::ImageData img;
  img.width = 8;
  img.height = 4;
  // Every texel differs, so a wrong level or offset shows in the comparison.
  for (int i = 0; i < 8 * 4; ++i)
    for (std::uint8_t c :
         {std::uint8_t(i * 7), std::uint8_t(255 - i * 5), std::uint8_t(i * 3), std::uint8_t(200)})
      img.bytes.push_back(c);
  // generate_mip_chain's entries start at level 1, hence chain[level - 1] below; 8 x 4 halves to 4
  // x 2, 2 x 1 and 1 x 1, four levels in all.
  const auto chain = textures::generate_mip_chain(img.bytes, 8, 4, 4);
  batcher::FrameDrawData d;
  d.uploads.push_back(full(12, img, textures::kImageSampler, textures::MipMode::Generate));
  ASSERT_TRUE(renderer_->render(std::move(d)));
  const GpuTexture* t = renderer_->texture(12);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->texture.mip_levels(), 4u);
  for (std::uint32_t level = 1; level < 4; ++level) {
    auto bytes = renderer_->device().queue().read_texture(t->texture, level, 0);
    ASSERT_TRUE(bytes);
    // The GPU's levels must equal the CPU chain byte for byte.
    EXPECT_EQ(*bytes, chain[level - 1].rgba) << "level " << level;
  }
}

TEST_F(FramePixels, PartialUploadWritesItsRectangleAndRefusesOneOutside) {
  batcher::FrameDrawData d;
  // Uploads apply in list order: texture 0 is first replaced by a 4 x 4 black image, then patched.
  d.uploads.push_back(full(0, rgba_image(4, 4, 0xFF000000), {0, 0, 0, 0}));
  d.uploads.push_back({0, textures::PartialUpdate{rgba_image(2, 1, 0xFFFFFFFF), 1, 2, 0}});
  d.uploads.push_back(
      {0, textures::PartialUpdate{rgba_image(2, 2, 0xFF0000FF), 3, 3, 0}});  // past the edge
  ASSERT_TRUE(renderer_->render(std::move(d)));
  auto bytes = renderer_->device().queue().read_texture(renderer_->texture(0)->texture, 0, 0);
  ASSERT_TRUE(bytes);
  // Reads only the red byte of texel (x, y), at ((y * 4) + x) * 4.
  auto texel = [&](int x, int y) { return (*bytes)[(y * 4 + x) * 4]; };
  EXPECT_EQ(texel(1, 2), 255);
  EXPECT_EQ(texel(2, 2), 255);
  EXPECT_EQ(texel(0, 2), 0);
  EXPECT_EQ(texel(3, 3), 0);
}

TEST_F(FramePixels, ResizeRebuildsTheTargetAndIgnoresZero) {
  const gfx::Texture before = renderer_->blit_texture();
  // A zero side is ignored: the target keeps its 64 width.
  renderer_->resize(0, 600);
  EXPECT_EQ(renderer_->blit_texture().width(), kSize);
  renderer_->resize(32, 16);
  EXPECT_EQ(renderer_->blit_texture().width(), 32u);
  EXPECT_EQ(renderer_->blit_texture().height(), 16u);
  FrameBuilder f;
  f.batch({0}).quad(0, 0, 32, 16, kWhite);
  ASSERT_TRUE(draw(f));
  auto bytes =
      renderer_->device().queue().read_texture(renderer_->surface().presented_texture(), 0, 0);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 32u * 16u * 4u);
  // The quad covers the whole 32 x 16 surface, so every byte, alpha included, is 255.
  for (std::uint8_t b : *bytes) ASSERT_EQ(b, 255);
}

TEST_F(FramePixels, BuffersGrowToTheFrame) {
  FrameBuilder f;
  f.batch({0});
  for (int i = 0; i < 3000; ++i) f.quad(0, 0, 1, 1, kWhite);
  f.quad(40, 40, 48, 48, 0xFF0000FF);
  ASSERT_TRUE(draw(f));
  // 3001 quads of 4 vertices at 28 bytes each, and 6 indices of 4 bytes each.
  EXPECT_EQ(renderer_->vertex_capacity(), 3001u * 4 * 28);
  EXPECT_EQ(renderer_->index_capacity(), 3001u * 6 * 4);
  EXPECT_EQ(at(presented(), 44, 44), (Rgba{255, 0, 0, 255}));
  // A smaller frame reuses the buffers; they never shrink.
  FrameBuilder g;
  g.batch({0}).quad(0, 0, 8, 8, 0xFF00FF00);
  ASSERT_TRUE(draw(g));
  EXPECT_EQ(renderer_->vertex_capacity(), 3001u * 4 * 28);
  EXPECT_EQ(at(presented(), 4, 4), (Rgba{0, 255, 0, 255}));
  // The smaller frame keeps the grown capacity, and nothing of the old frame's red quad is left at
  // (44, 44).
  EXPECT_EQ(at(presented(), 44, 44), kBlack);
}

}  // namespace
}  // namespace ostrafel::renderer

namespace ostrafel::renderer {
namespace {

// A 0 x 0 window still gets a 1 x 1 blit target and starts unconfigured; initial buffers hold 2048
// vertices of 28 bytes and 6144 indices of 4 bytes.
TEST(FrameSetup, ZeroSizedWindowAndUnconfiguredSurfaceDrawNothing) {
  auto log = std::make_shared<testing::ValidationLog>();
  auto renderer = testing::lavapipe_renderer(0, 0, log);
  ASSERT_TRUE(renderer);
  EXPECT_EQ(renderer->blit_texture().width(), 1u);
  EXPECT_EQ(renderer->blit_texture().height(), 1u);
  EXPECT_FALSE(renderer->configured());
  EXPECT_EQ(renderer->vertex_capacity(), 57344u);  // 2048 vertices
  EXPECT_EQ(renderer->index_capacity(), 24576u);   // 6144 indices

  // Before the first resize uploads are taken, releases applied, and nothing is presented.
  batcher::FrameDrawData d;
  d.uploads.push_back(full(0, rgba_image(1, 1, 0xFFFFFFFF)));
  d.uploads.push_back(full(4, rgba_image(1, 1, 0xFFFFFFFF)));
  // Texture 4 is uploaded and released in the same frame, so it ends absent while texture 0
  // remains.
  d.released = {4};
  auto result = renderer->render(std::move(d));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, FrameStatus::done);
  EXPECT_NE(renderer->texture(0), nullptr);
  EXPECT_EQ(renderer->texture(4), nullptr);
  EXPECT_EQ(renderer->surface().present_count(), 0u);

  // Resizing to 0 x 0 keeps the surface unconfigured; only a real size configures it, after which
  // an empty frame presents once.
  renderer->resize(0, 0);
  EXPECT_FALSE(renderer->configured());
  renderer->resize(8, 8);
  EXPECT_TRUE(renderer->configured());
  ASSERT_TRUE(renderer->render(batcher::FrameDrawData{}));
  EXPECT_EQ(renderer->surface().present_count(), 1u);
  // A plain TEST has no fixture TearDown, so it drains the queue and reports validation messages
  // here itself.
  ASSERT_TRUE(renderer->device().queue().wait_idle());
  renderer.reset();
  for (const auto& m : log->messages) ADD_FAILURE() << "validation: " << m;
}

TEST(FrameSetup, LostDeviceIsAnErrorNotASilentSkip) {
  auto log = std::make_shared<testing::ValidationLog>();
  auto renderer = testing::lavapipe_renderer(8, 8, log);
  ASSERT_TRUE(renderer);
  renderer->resize(8, 8);
  // A lost device from acquire turns into an error result, unlike the surface statuses, which
  // return a FrameStatus.
  renderer->surface().fail_next_acquire(gfx::AcquireStatus::device_lost);
  auto result = renderer->render(std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "GPU device lost");
}

}  // namespace
}  // namespace ostrafel::renderer
