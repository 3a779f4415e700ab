// WebP through libwebp, lossy or lossless, decoded to RGBA.
#include <webp/decode.h>

#include <algorithm>
#include <cstring>

#include "textures/image_decoders.hpp"
#include "util/bytes.hpp"

namespace ostrafel::textures::image {
namespace {

// libwebp sizes its buffers from the header alone, so the claimed picture is held against the
// coded bytes first. Both codings can describe a flat picture in very few bits, so the bound is a
// generous policy rather than a format limit: a 4096 x 4096 picture needs 1 KiB of coded data.
constexpr std::uint64_t kMaxPixelsPerCodedByte = 16384;

// Bytes of picture data (VP8, VP8L and ALPH chunks) present in the RIFF container; a bare
// bitstream is all picture data.
std::uint64_t coded_bytes(std::span<const std::uint8_t> file) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0) return file.size();
  std::uint64_t total = 0;
  for (std::size_t pos = 12; file.size() - pos >= 8;) {
    const std::uint64_t length = le32(&file[pos + 4]);
    const std::uint64_t present = std::min<std::uint64_t>(length, file.size() - pos - 8);
    if (std::memcmp(&file[pos], "VP8 ", 4) == 0 || std::memcmp(&file[pos], "VP8L", 4) == 0 ||
        std::memcmp(&file[pos], "ALPH", 4) == 0)
      total += present;
    const std::uint64_t padded = length + (length & 1);
    if (padded > file.size() - pos - 8) break;
    pos += 8 + static_cast<std::size_t>(padded);
  }
  return total;
}

}  // namespace

Result<ImageData> decode_webp(std::span<const std::uint8_t> file) {
  int width = 0, height = 0;
  if (!WebPGetInfo(file.data(), file.size(), &width, &height)) return fail("not a WebP file");
  if (width <= 0 || height <= 0 || width > int(kMaxDimension) || height > int(kMaxDimension))
    return fail(fmt::format("WebP size {}x{} is out of range", width, height));
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  const std::uint64_t coded = coded_bytes(file);
  if (pixels > coded * kMaxPixelsPerCodedByte)
    return fail(
        fmt::format("WebP data of {} bytes is too short for its size {}x{}", coded, width, height));
  ImageData image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.bytes.resize(pixels * 4);
  if (WebPDecodeRGBAInto(file.data(), file.size(), image.bytes.data(), image.bytes.size(),
                         width * 4) == nullptr)
    return fail("WebP: the image data is corrupt or truncated");
  return image;
}

}  // namespace ostrafel::textures::image
