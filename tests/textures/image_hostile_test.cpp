// Small hostile files whose headers claim a huge picture the data cannot back, or whose data is
// damaged: each must fail with a message without the decoder allocating what the header claims,
// while a sound file of the same kind still loads. A program of its own, so that the peak memory
// it checks is these decodes' alone.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "support/time_limit.hpp"
#include "textures/image_decoders.hpp"
#include "textures/image_fixtures.hpp"
#include "util/log.hpp"

namespace ostrafel::textures {
namespace {

using fixtures::Bytes;

constexpr long kPeakLimitKiB = 64 * 1024;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

void put_le32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(v >> shift));
}

void png_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, static_cast<std::uint32_t>(
                    crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A PNG claiming width x height RGBA whose IDAT holds a few deflated zero rows; complete with
// IEND, 69 bytes.
Bytes claiming_png(std::uint32_t width, std::uint32_t height, bool interlaced) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, std::uint8_t(interlaced ? 1 : 0)});
  png_chunk(out, "IHDR", ihdr);
  Bytes zeros(64, 0);
  Bytes idat(compressBound(zeros.size()));
  uLongf n = idat.size();
  compress(idat.data(), &n, zeros.data(), zeros.size());
  idat.resize(n);
  png_chunk(out, "IDAT", idat);
  png_chunk(out, "IEND", {});
  return out;
}

// RIFF container around one chunk.
Bytes riff_webp(const char* fourcc, const Bytes& payload) {
  Bytes out = {'R', 'I', 'F', 'F'};
  put_le32(out, static_cast<std::uint32_t>(4 + 8 + payload.size()));
  out.insert(out.end(), {'W', 'E', 'B', 'P'});
  out.insert(out.end(), fourcc, fourcc + 4);
  put_le32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Lossless header claiming side x side and 8 bytes of data after it: 33 bytes in all (a ninth
// byte evens the chunk, as a muxer wants it).
Bytes claiming_lossless_webp(std::uint32_t side = 16384, bool even = false) {
  const std::uint32_t bits = (side - 1) | (side - 1) << 14;  // alpha 0, version 0
  Bytes payload = {0x2F};
  put_le32(payload, bits);
  payload.insert(payload.end(), {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0});
  if (even) payload.push_back(0x11);
  return riff_webp("VP8L", payload);
}

// Lossy key frame claiming 16383 x 16383 with a first partition of a few bytes.
Bytes claiming_lossy_webp() {
  const std::uint32_t tag = 8u << 5 | 1u << 4;  // key frame, version 0, shown, 8-byte partition
  Bytes payload = {std::uint8_t(tag),
                   std::uint8_t(tag >> 8),
                   std::uint8_t(tag >> 16),
                   0x9D,
                   0x01,
                   0x2A,
                   0xFF,
                   0x3F,
                   0xFF,
                   0x3F};
  payload.insert(payload.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  return riff_webp("VP8 ", payload);
}

Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::size_t find(const Bytes& bytes, const char* fourcc) {
  const auto at = std::search(bytes.begin(), bytes.end(), fourcc, fourcc + 4);
  if (at == bytes.end()) ADD_FAILURE() << fourcc << " not found";
  return std::size_t(at - bytes.begin());
}

void put_le24(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 3; ++i) out[at + i] = std::uint8_t(v >> (8 * i));
}

// Two 8 x 8 frames of noise on a 16 x 16 canvas, the canvas size in VP8X then set to side x side.
Bytes animation_claiming_canvas(std::uint32_t side) {
  Bytes file = fixtures::encode_animated_webp(
      16, 16, {{0, 0, 8, 8, noise(256, 1)}, {8, 8, 8, 8, noise(256, 2)}});
  const std::size_t vp8x = find(file, "VP8X");
  put_le24(file, vp8x + 12, side - 1);
  put_le24(file, vp8x + 15, side - 1);
  return file;
}

// A first frame whose lossless header claims the whole 2048 x 2048 canvas with 8 bytes of data;
// a second frame of noise backs the canvas.
Bytes animation_claiming_first_frame() {
  return fixtures::encode_animated_webp(
      2048, 2048,
      {{0, 0, 2048, 2048, {}, true, claiming_lossless_webp(2048, true)},
       {0, 0, 8, 8, noise(8 * 8 * 4, 3)}});
}

// The first frame's x offset moved past the canvas's right edge.
Bytes animation_with_frame_outside() {
  Bytes file = fixtures::encode_animated_webp(
      16, 16, {{0, 0, 8, 8, noise(256, 1)}, {8, 8, 8, 8, noise(256, 2)}});
  put_le24(file, find(file, "ANMF") + 8, 6);  // in units of 2 pixels: x = 12
  return file;
}

Bytes grey_jpeg(bool progressive, std::uint32_t side = 16) {
  Bytes grey(side * side);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = std::uint8_t(i % side * 3 + i / side);
  return fixtures::encode_grey_jpeg(side, side, grey, progressive);
}

std::size_t find_marker(const Bytes& jpeg, std::uint8_t code) {
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return i;
  ADD_FAILURE() << "marker " << int(code) << " not found";
  return 0;
}

// The frame header's height and width set to side.
Bytes claiming_jpeg(bool progressive, std::uint16_t side) {
  Bytes jpeg = grey_jpeg(progressive);
  const std::size_t sof = find_marker(jpeg, progressive ? 0xC2 : 0xC0);
  for (std::size_t at : {sof + 5, sof + 7}) {
    jpeg[at] = std::uint8_t(side >> 8);
    jpeg[at + 1] = std::uint8_t(side);
  }
  return jpeg;
}

// A marker where the first scan's entropy-coded data should go on.
Bytes jpeg_with_marker_in_scan(bool progressive) {
  Bytes jpeg = grey_jpeg(progressive, 32);
  const std::size_t sos = find_marker(jpeg, 0xDA);
  const std::size_t data = sos + 2 + (std::size_t(jpeg[sos + 2]) << 8 | jpeg[sos + 3]);
  jpeg[data + 3] = 0xFF;
  jpeg[data + 4] = 0xD9;
  return jpeg;
}

// A flat grey picture, arithmetic-coded as cjpeg -arithmetic -grayscale codes it: 125 bytes at
// 16384 x 16384, encoded a row at a time.
Bytes flat_arithmetic_jpeg(std::uint32_t side, int components = 1) {
  return fixtures::encode_jpeg_at_quality(
      {side, side, components, Bytes(std::size_t(components), 128), true});
}

// A 16 x 16 arithmetic-coded picture whose frame header is then set to side x side; the decoder
// would read zeros for the rest, as the coding allows.
Bytes claiming_arithmetic_jpeg(bool progressive, std::uint16_t side) {
  Bytes jpeg =
      fixtures::encode_jpeg_at_quality({16, 16, 3, noise(16 * 16 * 3, 4), true, progressive});
  const std::size_t sof = find_marker(jpeg, progressive ? 0xCA : 0xC9);
  for (std::size_t at : {sof + 5, sof + 7}) {
    jpeg[at] = std::uint8_t(side >> 8);
    jpeg[at + 1] = std::uint8_t(side);
  }
  return jpeg;
}

Bytes truncated(Bytes bytes, std::size_t keep) {
  bytes.resize(keep);
  return bytes;
}

struct HostileCase {
  const char* name;
  Bytes file;
  Result<ImageData> (*decode)(std::span<const std::uint8_t>);
  const char* message;  // a part of the error message
};

TEST(HostileImages, FailWithAMessageAndWithoutAllocatingTheClaimedPicture) {
  const Bytes progressive = grey_jpeg(true, 64);
  const std::vector<HostileCase> cases = {
      {"interlaced_png_16384", claiming_png(16384, 16384, true), image::decode_png,
       "too short for its size 16384x16384"},
      {"png_16384", claiming_png(16384, 16384, false), image::decode_png, "too short"},
      {"interlaced_png_truncated", truncated(claiming_png(4096, 64, true), 50), image::decode_png,
       "PNG"},
      {"lossless_webp_16384", claiming_lossless_webp(), image::decode_webp, "too short"},
      {"lossy_webp_16383", claiming_lossy_webp(), image::decode_webp, "too short"},
      {"animated_webp_16383", animation_claiming_canvas(16383), image::decode_webp,
       "too short for its size 16383x16383"},
      {"animated_webp_first_frame_2048", animation_claiming_first_frame(), image::decode_webp,
       "frame data of 22 bytes is too short for its size 2048x2048"},
      {"animated_webp_frame_outside", animation_with_frame_outside(), image::decode_webp,
       "WebP: the animation is corrupt"},
      {"progressive_jpeg_16384", claiming_jpeg(true, 16384), image::decode_jpeg,
       "too short for its size 16384x16384"},
      {"baseline_jpeg_16384", claiming_jpeg(false, 16384), image::decode_jpeg, "too short"},
      {"progressive_jpeg_corrupt", jpeg_with_marker_in_scan(true), image::decode_jpeg,
       "Corrupt JPEG data"},
      {"baseline_jpeg_corrupt", jpeg_with_marker_in_scan(false), image::decode_jpeg,
       "Corrupt JPEG data"},
      {"progressive_jpeg_truncated", truncated(progressive, progressive.size() * 2 / 3),
       image::decode_jpeg, "JPEG file is truncated"},
      {"arithmetic_flat_jpeg_16384", flat_arithmetic_jpeg(16384), image::decode_jpeg,
       "JPEG data of 5 bytes is too short for its size 16384x16384"},
      {"arithmetic_progressive_jpeg_16384", claiming_arithmetic_jpeg(true, 16384),
       image::decode_jpeg, "too short for its size 16384x16384"},
      {"arithmetic_baseline_jpeg_4097", claiming_arithmetic_jpeg(false, 4097), image::decode_jpeg,
       "too short for its size 4097x4097"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Most of a JPEG's bytes here are its quantisation and Huffman tables.
    EXPECT_LT(c.file.size(), 1000u);
    const Result<ImageData> image = c.decode(c.file);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().message().find(c.message), std::string::npos)
        << image.error().message();
  }
  EXPECT_EQ(claiming_png(16384, 16384, true).size(), 69u);
  EXPECT_EQ(claiming_lossless_webp().size(), 33u);
  EXPECT_EQ(flat_arithmetic_jpeg(16384).size(), 125u);
  EXPECT_LT(peak_rss_kib(), kPeakLimitKiB);
}

TEST(HostileImages, SoundFilesOfTheSameKindsStillLoad) {
  const Bytes rgba = noise(64 * 48 * 4, 5);
  struct Case {
    const char* name;
    Bytes file;
    Result<ImageData> (*decode)(std::span<const std::uint8_t>);
    std::uint32_t width, height;
  };
  const std::vector<Case> cases = {
      {"interlaced_png", fixtures::encode_png({64, 48, 6, 8, rgba, {}, {}, true}),
       image::decode_png, 64, 48},
      {"progressive_jpeg", grey_jpeg(true, 64), image::decode_jpeg, 64, 64},
      {"baseline_jpeg", grey_jpeg(false, 64), image::decode_jpeg, 64, 64},
      {"lossless_webp", fixtures::encode_lossless_webp(64, 48, rgba), image::decode_webp, 64, 48},
      {"lossy_webp", fixtures::encode_lossy_webp(64, 48, rgba), image::decode_webp, 64, 48},
      {"animated_webp", animation_claiming_canvas(16), image::decode_webp, 16, 16},
      // Flat pictures compress far beyond the bounds' typical ratio, and still load.
      {"flat_lossless_webp",
       fixtures::encode_lossless_webp(1024, 1024, Bytes(1024 * 1024 * 4, 200)), image::decode_webp,
       1024, 1024},
      {"flat_png",
       fixtures::encode_png({1024, 1024, 6, 8, Bytes(1024 * 1024 * 4, 0), {}, {}, true}),
       image::decode_png, 1024, 1024},
      {"flat_arithmetic_jpeg", flat_arithmetic_jpeg(1024, 3), image::decode_jpeg, 1024, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<ImageData> image = c.decode(c.file);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->bytes.size(), std::size_t(c.width) * c.height * 4);
  }
  EXPECT_EQ(image::decode_png(fixtures::encode_png({64, 48, 6, 8, rgba, {}, {}, true}))->bytes,
            rgba);
}

// The same files through the texture manager's workers: each is a failed load with its message in
// the log, nothing takes the process down, and the next load works.
TEST(HostileImages, ThroughTheWorkersEachIsAFailedLoadAndTheNextLoadWorks) {
  log::Capture capture;
  fixtures::TempDir dir;
  const std::vector<std::string> hostile = {
      dir.file("a.png", claiming_png(16384, 16384, true)),
      dir.file("b.webp", claiming_lossless_webp()),
      dir.file("c.jpg", claiming_jpeg(true, 16384)),
      dir.file("d.jpg", jpeg_with_marker_in_scan(true)),
      dir.file("e.jpg", flat_arithmetic_jpeg(16384)),
  };
  const std::string good = dir.file("good.jpg", grey_jpeg(true, 64));
  TextureManager manager;
  for (const std::string& path : hostile) manager.begin_load(path, kImageSampler, true);
  const auto deadline =
      std::chrono::steady_clock::now() + test::hang_limit(std::chrono::seconds(5));
  while (capture.messages(log::Level::Warn, log::target::textures).size() < hostile.size() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto warnings = capture.messages(log::Level::Warn, log::target::textures);
  ASSERT_EQ(warnings.size(), hostile.size());
  for (const std::string& w : warnings)
    EXPECT_EQ(w.rfind("Unable to load image from ", 0), 0u) << w;

  const TextureId id = manager.begin_load(good, kImageSampler, true);
  while (manager.texture_state(id)->state != LoadState::Loaded &&
         std::chrono::steady_clock::now() < deadline + test::hang_limit(std::chrono::seconds(5))) {
    manager.poll_loads();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(manager.texture_state(id)->state, LoadState::Loaded);
  EXPECT_EQ(manager.texture_state(id)->level_count, 7u);
  EXPECT_LT(peak_rss_kib(), kPeakLimitKiB);
}

}  // namespace
}  // namespace ostrafel::textures
