/*
 * Tests that load_image_file turns PNG, JPEG, WebP and zstd-compressed DDS files into ImageData,
 * and that bad input comes back as an error rather than a crash. Each test builds its input with
 * the fixtures encoders and writes it under the per-test TempDir, so the loader reads it from
 * disk, extension included. Decoded pixels are read through rgba_of. Some cases call the image::
 * decoders directly, either to get reference pixels or to check exact error text.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "textures/image_decoders.hpp"
#include "textures/image_fixtures.hpp"
#include "textures/textures.hpp"

namespace ostrafel::textures {
namespace {

using fixtures::Bytes;
using fixtures::DdsSpec;

// Returns a copy of the four RGBA bytes at (x, y). It assumes Rgba8 layout and coordinates inside
// the image; the callers check the byte count first.
Bytes rgba_of(const ImageData& image, std::uint32_t x, std::uint32_t y) {
  // Rows are width pixels of 4 bytes each, so in a 2-wide image pixel (1, 0) starts at byte (0 * 2
  // + 1) * 4 = 4.
  const auto* p = image.bytes.data() + (std::size_t(y) * image.width + x) * 4;
  return Bytes(p, p + 4);
}

// After editing a PNG's IHDR, so that libpng judges the new size and not a bad checksum.
void fix_header_crc(Bytes& png) {
  // Bytes 0–7 are the PNG signature and 8–11 the IHDR length, so the CRC covers the type at 12
  // plus the 13 data bytes: 17 bytes ending at 28.
  const uLong crc = crc32(0, png.data() + 12, 17);
  // The CRC goes at bytes 29–32, most significant byte first, as PNG stores it.
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

// Each test gets a fresh TempDir, so fixed file names such as "png.png" cannot clash between
// tests.
class ImageLoader : public testing::Test {
 protected:
  fixtures::TempDir dir;
};

TEST_F(ImageLoader, PngColourTypesAllBecomeRgba8) {
  // Each case names a PNG colour type and bit depth, and gives the RGBA expected at (0, 0) and,
  // for images at least 2 wide, at (1, 0).
  struct Case {
    const char* name;
    fixtures::PngSpec spec;
    Bytes pixel0, pixel1;
  } cases[] = {
      {"palette_trns",
       {2, 1, 3, 8, {0, 1}, {10, 20, 30, 200, 100, 50}, {0}},
       {10, 20, 30, 0},
       {200, 100, 50, 255}},
      {"palette_4bit",
       {2, 1, 3, 4, {0x10}, {1, 2, 3, 4, 5, 6}, {}},
       {4, 5, 6, 255},
       {1, 2, 3, 255}},
      {"grey_alpha", {2, 1, 4, 8, {90, 128, 30, 0}, {}, {}}, {90, 90, 90, 128}, {30, 30, 30, 0}},
      {"grey_16",
       {2, 1, 0, 16, {0xFF, 0xFF, 0x80, 0x00}, {}, {}},
       {255, 255, 255, 255},
       {128, 128, 128, 255}},
      {"rgba_16",
       {1, 1, 6, 16, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, {}, {}},
       {0x12, 0x56, 0x9A, 0xDE},
       {}},
      {"rgb", {1, 1, 2, 8, {7, 8, 9}, {}, {}}, {7, 8, 9, 255}, {}},
      {"interlaced",
       {3,
        9,
        2,
        8,
        [] {
          // 81 bytes is 3 wide by 9 high by 3 channels, and byte i holds i. After de-interlacing,
          // pixel (0, 0) is 0,1,2 and pixel (1, 0) is 3,4,5.
          Bytes b(81);
          for (std::size_t i = 0; i < b.size(); ++i) b[i] = i;
          return b;
        }(),
        {},
        {},
        true},
       {0, 1, 2, 255},
       {3, 4, 5, 255}},
  };
  // Every case must come out as 8-bit RGBA whatever its source depth. For example, the 16-bit grey
  // sample 0x8000 keeps its high byte 128, and 4-bit index byte 0x10 gives pixel 0 entry 1 and
  // pixel 1 entry 0.
  for (const Case& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".png", fixtures::encode_png(c.spec));
    Result<ImageData> image = load_image_file(path);
    ASSERT_TRUE(image) << c.name << ": " << image.error().message();
    EXPECT_EQ(image->format, TextureFormat::Rgba8Unorm) << c.name;
    EXPECT_EQ(image->width, c.spec.width) << c.name;
    EXPECT_EQ(image->mip_level_count, 1u);
    EXPECT_EQ(image->layers, 1u);
    // This is an ASSERT so that rgba_of never reads past a short buffer.
    ASSERT_EQ(image->bytes.size(), std::size_t(c.spec.width) * c.spec.height * 4) << c.name;
    EXPECT_EQ(rgba_of(*image, 0, 0), c.pixel0) << c.name;
    // The 1-wide cases have no pixel (1, 0).
    if (!c.pixel1.empty()) {
      EXPECT_EQ(rgba_of(*image, 1, 0), c.pixel1) << c.name;
    }
  }
}

TEST_F(ImageLoader, GreyJpegAndLosslessWebpWithAlpha) {
  Bytes grey(16 * 8);
  // The first 64 bytes are rows 0–3 of the 16-wide picture, so the top half is 40 and the bottom
  // half is 220. The upper-case .JPG name must still be recognised.
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = i < 64 ? 40 : 220;
  Result<ImageData> jpeg =
      load_image_file(dir.file("g.JPG", fixtures::encode_grey_jpeg(16, 8, grey)));
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(jpeg->width, 16u);
  EXPECT_EQ(jpeg->height, 8u);
  const Bytes top = rgba_of(*jpeg, 3, 1), bottom = rgba_of(*jpeg, 3, 6);
  EXPECT_NEAR(top[0], 40, 3);
  // Grey has to be copied into all three colour channels, with opaque alpha.
  EXPECT_EQ(top[0], top[2]);
  EXPECT_EQ(top[3], 255);
  EXPECT_NEAR(bottom[1], 220, 3);

  const Bytes rgba{255, 0, 0, 255, 0, 255, 0, 0, 1, 2, 3, 77, 9, 9, 9, 128};
  Result<ImageData> webp =
      load_image_file(dir.file("a.webp", fixtures::encode_lossless_webp(2, 2, rgba)));
  ASSERT_TRUE(webp) << webp.error().message();
  // Pixel (1, 0) has alpha 0, so only its alpha is checked, below.
  EXPECT_EQ(rgba_of(*webp, 0, 0), (Bytes{255, 0, 0, 255}));
  EXPECT_EQ(rgba_of(*webp, 0, 1), (Bytes{1, 2, 3, 77}));
  EXPECT_EQ(rgba_of(*webp, 1, 1), (Bytes{9, 9, 9, 128}));
  EXPECT_EQ(webp->bytes[7], 0) << "a transparent pixel keeps alpha 0";
}

// A picture with a photograph's texture: smooth gradients under noise.
Bytes textured(std::uint32_t w, std::uint32_t h, int components, std::uint32_t seed) {
  // Each value is a gradient, at most 199, plus noise under 40, so at most 238, which fits a byte.
  // Seeding std::rand makes two calls with the same arguments return the same bytes.
  Bytes out(std::size_t(w) * h * components);
  std::srand(seed);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < components; ++c)
        out[(std::size_t(y) * w + x) * components + c] =
            std::uint8_t((x * (c + 1) + y * (3 - c)) / 4 % 200 + std::rand() % 40);
  return out;
}

// Arithmetic and Huffman coding store the same quantised coefficients, so an arithmetic-coded
// file decodes to exactly the pixels of the Huffman-coded file of the same picture and quality.
// Flat pictures up to 2048 x 2048 load whatever their data; a mostly white 4096 x 4096 page with
// one patch of texture is far beyond that size and still within what its data backs.
TEST_F(ImageLoader, ArithmeticCodedJpegsDecodeToTheHuffmanCodedPixels) {
  // The page is white with one 256 x 256 textured patch, copied below to rows 1000–1255 and
  // columns 1500–1755.
  Bytes page(std::size_t(4096) * 4096, 255);
  const Bytes patch = textured(256, 256, 1, 3);
  for (std::size_t y = 0; y < 256; ++y)
    std::copy_n(patch.begin() + std::ptrdiff_t(y * 256), 256,
                page.begin() + std::ptrdiff_t((y + 1000) * 4096 + 1500));
  struct Case {
    const char* name;
    fixtures::JpegSpec spec;
  } cases[] = {
      {"rgb_baseline", {320, 240, 3, textured(320, 240, 3, 1)}},
      {"rgb_progressive", {320, 240, 3, textured(320, 240, 3, 1), false, true}},
      {"grey_baseline_q95", {200, 150, 1, textured(200, 150, 1, 2), false, false, 95}},
      {"grey_progressive_q30", {200, 150, 1, textured(200, 150, 1, 2), false, true, 30}},
      {"flat_grey_2048", {2048, 2048, 1, Bytes{128}}},
      {"flat_rgb_progressive_2048", {2048, 2048, 3, Bytes{40, 90, 160}, false, true}},
      {"sparse_page_4096", {4096, 4096, 1, page}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same spec is encoded twice, first Huffman-coded and then with arithmetic set. ASSERT_NE
    // shows that the flag changed the file.
    const Bytes huffman = fixtures::encode_jpeg_at_quality(c.spec);
    c.spec.arithmetic = true;
    const Bytes arithmetic = fixtures::encode_jpeg_at_quality(c.spec);
    ASSERT_NE(arithmetic, huffman);
    // The reference pixels come from decoding the Huffman file directly. The arithmetic file goes
    // through the full file loader.
    Result<ImageData> expected = image::decode_jpeg(huffman);
    ASSERT_TRUE(expected) << expected.error().message();
    Result<ImageData> image = load_image_file(dir.file(std::string(c.name) + ".jpg", arithmetic));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, c.spec.width);
    EXPECT_EQ(image->height, c.spec.height);
    // Comparing with == inside EXPECT_TRUE reports a mismatch without printing the multi-megabyte
    // buffers.
    EXPECT_TRUE(image->bytes == expected->bytes);
  }
}

// Flat 16 x 16 blocks (so YCCK's subsampled chroma cannot blur them) of CMYK as stored, in
// Adobe's inverted sense, and the RGB that Pillow 9.4 and ImageMagick 6.9 decode them to (the two
// agree within one level: R = C * K / 255 on the stored values, and so on), with the Adobe marker
// or without it.
TEST_F(ImageLoader, CmykAndYcckJpegsBecomeRgbaAsPillowAndImageMagickDecodeThem) {
  struct Block {
    std::uint8_t cmyk[4], rgb[3];
  };
  // These are eight blocks in two rows of four. Block {200,150,100,50} gives R = 200 * 50 / 255 ≈
  // 39.
  const Block blocks[] = {
      {{255, 255, 255, 255}, {255, 255, 255}}, {{0, 255, 255, 255}, {0, 255, 255}},
      {{255, 0, 255, 255}, {255, 0, 255}},     {{255, 255, 0, 255}, {255, 255, 0}},
      {{200, 150, 100, 50}, {39, 29, 20}},     {{30, 60, 90, 120}, {14, 28, 42}},
      {{255, 255, 255, 0}, {0, 0, 0}},         {{128, 192, 64, 200}, {100, 151, 50}},
  };
  constexpr std::uint32_t kWidth = 64, kHeight = 32;
  // Pixel (x, y) takes block y / 16 * 4 + x / 16. For example, (20, 17) lies in block 5.
  Bytes cmyk(kWidth * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x)
      std::copy_n(blocks[y / 16 * 4 + x / 16].cmyk, 4, &cmyk[(y * kWidth + x) * 4]);
  using fixtures::InkCoding;
  const std::pair<InkCoding, const char*> codings[] = {
      {InkCoding::cmyk, "cmyk.jpg"},
      {InkCoding::ycck, "ycck.jpg"},
      {InkCoding::cmyk_without_marker, "no_adobe_marker.jpg"}};
  for (const auto& [coding, name] : codings) {
    SCOPED_TRACE(name);
    Result<ImageData> image =
        load_image_file(dir.file(name, fixtures::encode_cmyk_jpeg(kWidth, kHeight, cmyk, coding)));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, kWidth);
    EXPECT_EQ(image->height, kHeight);
    ASSERT_EQ(image->bytes.size(), std::size_t(kWidth) * kHeight * 4);
    // Each block is sampled at its centre, (b % 4 * 16 + 8, b / 4 * 16 + 8), so block 5 is read at
    // (24, 24). Colour may be off by 2 levels, but alpha must be exactly 255.
    for (std::size_t b = 0; b < std::size(blocks); ++b) {
      const Bytes got =
          rgba_of(*image, std::uint32_t(b % 4 * 16 + 8), std::uint32_t(b / 4 * 16 + 8));
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], blocks[b].rgb[c], 2) << "block " << b;
      EXPECT_EQ(got[3], 255) << "block " << b;
    }
  }
}

// The first frame sits at its offset on a transparent canvas (as libwebp's animation decoder and
// Pillow show it); the second frame, covering everything, is not drawn.
TEST_F(ImageLoader, AnimatedWebpShowsItsFirstFrame) {
  constexpr std::uint32_t kWidth = 40, kHeight = 30;
  // The frame fields are x, y, width, height, RGBA and lossless. This frame covers columns 6–25
  // and rows 4–13 of the 40 x 30 canvas.
  const fixtures::WebpFrame first{6, 4, 20, 10, fixtures::pattern(20 * 10 * 4, 3), true};
  // Lossy coding keeps a smooth picture close; its alpha, in an ALPH chunk, is kept exactly.
  Bytes smooth(20 * 10 * 4);
  // Every channel stays within a byte. At x = 19, y = 9 the values are 212, 92, 212 and 242.
  for (std::size_t i = 0; i < smooth.size() / 4; ++i) {
    const std::uint8_t x = std::uint8_t(i % 20), y = std::uint8_t(i / 20);
    const std::uint8_t px[4] = {std::uint8_t(60 + 8 * x), std::uint8_t(200 - 12 * y),
                                std::uint8_t(100 + 4 * x + 4 * y), std::uint8_t(128 + 6 * x)};
    std::copy_n(px, 4, &smooth[i * 4]);
  }
  // This frame fills the canvas with 90s. If it were drawn, the pixels outside the first frame
  // would be 90 instead of 0.
  const fixtures::WebpFrame second{0, 0, kWidth, kHeight, Bytes(kWidth * kHeight * 4, 90), true};
  struct Case {
    const char* name;
    fixtures::WebpFrame first;
    int tolerance;
  } cases[] = {{"lossless", first, 0}, {"lossy", {6, 4, 20, 10, smooth, false}, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = fixtures::encode_animated_webp(kWidth, kHeight, {c.first, second});
    Result<ImageData> image = load_image_file(dir.file(std::string(c.name) + ".webp", file));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, kWidth);
    EXPECT_EQ(image->height, kHeight);
    ASSERT_EQ(image->bytes.size(), std::size_t(kWidth) * kHeight * 4);
    // worst holds the largest channel difference inside the first frame. It must be 0 for lossless
    // coding and at most 24 for lossy.
    int worst = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const bool inside = x >= c.first.x && x < c.first.x + c.first.width && y >= c.first.y &&
                            y < c.first.y + c.first.height;
        const Bytes got = rgba_of(*image, x, y);
        // Pixels outside the first frame must be fully transparent black.
        if (!inside) {
          ASSERT_EQ(got, Bytes(4, 0)) << x << "," << y;
          continue;
        }
        const std::uint8_t* want =
            &c.first.rgba[((y - c.first.y) * c.first.width + (x - c.first.x)) * 4];
        // A lossless encoder may drop the colour under alpha 0.
        for (int k = want[3] == 0 ? 3 : 0; k < 4; ++k)
          worst = std::max(worst, std::abs(int(got[k]) - int(want[k])));
      }
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST_F(ImageLoader, DdsDx10Bc7WithLayersAndLevels) {
  // 8x8 BC7: levels 8x8 (4 blocks), 4x4 (1), 2x2 (1), 1x1 (1): 7 blocks of 16 bytes per layer.
  const Bytes payload = fixtures::pattern(3 * 7 * 16);
  const Bytes file = fixtures::dds_file(DdsSpec{8, 8, 4, 98, 3, ""}, payload);
  // The upper-case .DDS.ZST name must still be recognised.
  Result<ImageData> image = load_image_file(dir.file("Icons.DDS.ZST", fixtures::zstd(file)));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->format, TextureFormat::Bc7RgbaUnorm);
  EXPECT_EQ(image->width, 8u);
  EXPECT_EQ(image->height, 8u);
  EXPECT_EQ(image->mip_level_count, 4u);
  EXPECT_EQ(image->layers, 3u);
  EXPECT_EQ(image->bytes, payload);
  // Since the file carries 4 levels, the mip mode must be to take them from the image.
  EXPECT_EQ(choose_mip_mode(*image, false), MipMode::FromImage);
}

TEST_F(ImageLoader, LegacyHeaders) {
  struct Case {
    const char* name;
    DdsSpec spec;
    std::size_t bytes;
    TextureFormat format;
  } cases[] = {
      {"dxt1", {8, 4, 1, 0, 1, "DXT1"}, 2 * 8, TextureFormat::Bc1RgbaUnorm},
      {"dxt5", {5, 5, 2, 0, 1, "DXT5"}, (4 + 1) * 16, TextureFormat::Bc3RgbaUnorm},
      {"dxt3", {4, 4, 1, 0, 1, "DXT3"}, 16, TextureFormat::Bc2RgbaUnorm},
      {"rgba", {2, 2, 2, 0, 1, ""}, (4 + 1) * 4, TextureFormat::Rgba8Unorm},
  };
  for (const Case& c : cases) {
    const Bytes payload = fixtures::pattern(c.bytes, 7);
    // Trailing bytes beyond what the header needs are not read.
    Bytes padded = payload;
    // The 100 extra 0xEE bytes must not appear in the result, since bytes is compared with the
    // unpadded payload.
    padded.resize(padded.size() + 100, 0xEE);
    const std::string path = dir.file(std::string(c.name) + ".dds.zst",
                                      fixtures::zstd(fixtures::dds_file(c.spec, padded)));
    Result<ImageData> image = load_image_file(path);
    ASSERT_TRUE(image) << c.name << ": " << image.error().message();
    EXPECT_EQ(image->format, c.format) << c.name;
    EXPECT_EQ(image->layers, 1u) << c.name;
    EXPECT_EQ(image->mip_level_count, c.spec.mip_count) << c.name;
    EXPECT_EQ(image->bytes, payload) << c.name;
  }
}

TEST_F(ImageLoader, UnsupportedDdsFormatsAreNamed) {
  struct Case {
    DdsSpec spec;
    const char* message;
  } cases[] = {
      {{4, 4, 1, 96, 1, ""}, "Unsupported DDS format: BC6H_SF16"},
      {{4, 4, 1, 72, 1, ""}, "Unsupported DDS format: BC1_UNORM_SRGB"},
      {{4, 4, 1, 0, 1, "ATI2"}, "Unsupported DDS format: BC5_UNORM"},
      {{4, 4, 1, 0, 1, "ZZZZ"}, "Unsupported DDS format: FOURCC_ZZZZ"},
  };
  for (const Case& c : cases) {
    // The error text names the rejected format, either from the DX10 code or, for an unknown
    // four-character code, as FOURCC_ followed by those characters.
    Result<ImageData> image =
        image::decode_dds_zst(fixtures::zstd(fixtures::dds_file(c.spec, fixtures::pattern(64))));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), c.message);
  }
}

TEST_F(ImageLoader, BrokenDdsFilesAreLoadErrors) {
  // This is a valid 8x8 single-level file. Each case below breaks one part of it, before or after
  // zstd compression.
  const Bytes good = fixtures::dds_file(DdsSpec{8, 8, 1, 28, 1, ""}, fixtures::pattern(256));
  struct Case {
    const char* name;
    Bytes compressed;
    const char* contains;
  } cases[] = {
      {"truncated_pixels", fixtures::zstd(std::span(good).first(good.size() - 1)), "truncated"},
      {"truncated_header", fixtures::zstd(std::span(good).first(60)), "truncated"},
      {"truncated_stream",
       [&] {
         // Cutting the compressed stream in half gives an empty needle. find("") returns 0, so any
         // error message passes and only failure is required.
         Bytes z = fixtures::zstd(good);
         z.resize(z.size() / 2);
         return z;
       }(),
       ""},
      {"not_zstd", good, "zstd"},
      {"huge_size", fixtures::zstd(fixtures::dds_file(DdsSpec{100000, 8, 1, 28, 1, ""}, {})),
       "out of range"},
      {"zero_size", fixtures::zstd(fixtures::dds_file(DdsSpec{0, 8, 1, 28, 1, ""}, {})),
       "out of range"},
      {"too_many_layers", fixtures::zstd(fixtures::dds_file(DdsSpec{4, 4, 1, 28, 5000, ""}, {})),
       "array size"},
      {"zero_layers", fixtures::zstd(fixtures::dds_file(DdsSpec{4, 4, 1, 28, 0, ""}, {})),
       "array size"},
      {"too_many_levels", fixtures::zstd(fixtures::dds_file(DdsSpec{4, 4, 9, 28, 1, ""}, {})),
       "mip levels"},
      {"over_byte_limit",
       fixtures::zstd(fixtures::dds_file(DdsSpec{16384, 16384, 1, 28, 1024, ""}, {})),
       "over the limit"},
      {"bad_magic", fixtures::zstd(Bytes(200, 'x')), "magic"},
  };
  for (const Case& c : cases) {
    // decode_dds_zst is called directly on the bytes, with no file, so it covers the decoder and
    // its checks alone.
    Result<ImageData> image = image::decode_dds_zst(c.compressed);
    ASSERT_FALSE(image) << c.name;
    EXPECT_NE(image.error().message().find(c.contains), std::string::npos)
        << c.name << ": " << image.error().message();
  }
}

TEST_F(ImageLoader, BrokenPngJpegWebpAreLoadErrors) {
  // A 4x4 8-bit RGBA PNG, whose 64-byte pattern is exactly 4 * 4 * 4 bytes.
  const Bytes png = fixtures::encode_png({4, 4, 6, 8, fixtures::pattern(64), {}, {}});
  Bytes grey(64, 100);
  const Bytes jpeg = fixtures::encode_grey_jpeg(8, 8, grey);
  const Bytes webp = fixtures::encode_lossless_webp(4, 4, fixtures::pattern(64));
  const Bytes animated = fixtures::encode_animated_webp(
      8, 8, {{0, 0, 4, 4, fixtures::pattern(64, 1)}, {2, 2, 4, 4, fixtures::pattern(64, 2)}});
  // A PNG header claiming 100000 x 1 pixels.
  Bytes wide = png;
  wide[16] = 0x00, wide[17] = 0x01, wide[18] = 0x86, wide[19] = 0xA0;
  // The CRC is recomputed after the header edit, so the load must fail on the size and not on the
  // checksum.
  fix_header_crc(wide);
  // 16000 x 16000 is within the limits, but the rows are not there.
  Bytes tall = fixtures::encode_png({16000, 1, 0, 8, Bytes(16000, 3), {}, {}});
  tall[20] = 0x00, tall[21] = 0x00, tall[22] = 0x3E, tall[23] = 0x80;
  fix_header_crc(tall);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"png.png", Bytes(png.begin(), png.begin() + png.size() / 2)},
      {"png_header.png", Bytes(png.begin(), png.begin() + 20)},
      {"wide.png", wide},
      {"tall.png", tall},
      {"jpeg.jpg", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2)},
      {"jpeg_header.jpg", Bytes(jpeg.begin(), jpeg.begin() + 10)},
      {"webp.webp", Bytes(webp.begin(), webp.begin() + webp.size() / 2)},
      {"animated.webp", Bytes(animated.begin(), animated.begin() + animated.size() * 3 / 4)},
      {"garbage.png", Bytes(100, 0x42)},
      {"empty.webp", {}},
  };
  for (const Case& c : cases) {
    Result<ImageData> image = load_image_file(dir.file(c.name, c.bytes));
    ASSERT_FALSE(image) << c.name;
    // No case may be reported as a CRC error, including the edited headers whose CRC was fixed.
    EXPECT_EQ(image.error().message().find("CRC"), std::string::npos) << c.name;
  }
}

TEST_F(ImageLoader, FinalComponentIsRetriedInLowerCase) {
  const Bytes png = fixtures::encode_png({1, 1, 2, 8, {1, 2, 3}, {}, {}});
  dir.file("Sub/image.png", png);
  // Only the final component is retried in lower case. Image.PNG finds image.png.
  EXPECT_TRUE(load_image_file((dir.path() / "Sub/Image.PNG").string()));
  EXPECT_TRUE(load_image_file((dir.path() / "Sub/image.png").string()));
  // Folders are taken as given.
  Result<ImageData> wrong_folder = load_image_file((dir.path() / "sub/image.png").string());
  ASSERT_FALSE(wrong_folder);
  // The OS error text is passed through as the message.
  EXPECT_EQ(wrong_folder.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(load_image_file((dir.path() / "Sub/other.png").string()));
  EXPECT_FALSE(load_image_file((dir.path() / "Sub").string()));
  // The .txt name is refused even though its bytes are a valid PNG.
  EXPECT_FALSE(load_image_file(dir.file("note.txt", png)));
}

}  // namespace
}  // namespace ostrafel::textures
