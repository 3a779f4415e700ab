// WebP through libwebp, lossy or lossless, decoded to RGBA. Of an animation, the first frame is
// shown, placed on its canvas as libwebp's animation decoder places it.
#include <webp/decode.h>
#include <webp/demux.h>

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

bool backed(std::uint64_t pixels, std::uint64_t coded) {
  return pixels <= coded * kMaxPixelsPerCodedByte;
}

// Bytes of picture data (VP8, VP8L and ALPH chunks, and the ANMF chunks that hold an animation's
// frames) present in the RIFF container; a bare bitstream is all picture data.
std::uint64_t coded_bytes(std::span<const std::uint8_t> file) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0) return file.size();
  std::uint64_t total = 0;
  for (std::size_t pos = 12; file.size() - pos >= 8;) {
    const std::uint64_t length = le32(&file[pos + 4]);
    const std::uint64_t present = std::min<std::uint64_t>(length, file.size() - pos - 8);
    for (const char* id : {"VP8 ", "VP8L", "ALPH", "ANMF"})
      if (std::memcmp(&file[pos], id, 4) == 0) total += present;
    const std::uint64_t padded = length + (length & 1);
    if (padded > file.size() - pos - 8) break;
    pos += 8 + static_cast<std::size_t>(padded);
  }
  return total;
}

struct Demuxer {
  WebPDemuxer* demux;
  ~Demuxer() { WebPDemuxDelete(demux); }
};

struct Frame {
  WebPIterator iter{};
  ~Frame() { WebPDemuxReleaseIterator(&iter); }
};

// The first frame, decoded into the canvas at its offset; the rest of the canvas stays
// transparent, as for a first frame there is nothing under it to blend with or keep.
Result<void> decode_first_frame(std::span<const std::uint8_t> file, ImageData& image) {
  const WebPData data{file.data(), file.size()};
  const Demuxer demuxer{WebPDemux(&data)};
  if (demuxer.demux == nullptr) return fail("WebP: the animation is corrupt or truncated");
  if (WebPDemuxGetI(demuxer.demux, WEBP_FF_CANVAS_WIDTH) != image.width ||
      WebPDemuxGetI(demuxer.demux, WEBP_FF_CANVAS_HEIGHT) != image.height)
    return fail("WebP: the animation's canvas size is inconsistent");
  Frame frame;
  if (!WebPDemuxGetFrame(demuxer.demux, 1, &frame.iter))
    return fail("WebP: the animation has no frames");
  const WebPIterator& it = frame.iter;
  // The demuxer checks the frame against the canvas; checked again here, since the offsets
  // decide where the decoder writes.
  if (it.x_offset < 0 || it.y_offset < 0 || it.width <= 0 || it.height <= 0 ||
      std::uint64_t(it.x_offset) + std::uint64_t(it.width) > image.width ||
      std::uint64_t(it.y_offset) + std::uint64_t(it.height) > image.height)
    return fail("WebP: the animation's first frame lies outside its canvas");
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(it.fragment.bytes, it.fragment.size, &features) != VP8_STATUS_OK ||
      features.width != it.width || features.height != it.height)
    return fail("WebP: the animation's first frame is corrupt");
  const std::uint64_t frame_pixels = std::uint64_t(it.width) * std::uint64_t(it.height);
  if (!backed(frame_pixels, it.fragment.size))
    return fail(fmt::format("WebP frame data of {} bytes is too short for its size {}x{}",
                            it.fragment.size, it.width, it.height));
  const std::size_t stride = std::size_t(image.width) * 4;
  const std::size_t at = std::size_t(it.y_offset) * stride + std::size_t(it.x_offset) * 4;
  if (WebPDecodeRGBAInto(it.fragment.bytes, it.fragment.size, image.bytes.data() + at,
                         image.bytes.size() - at, static_cast<int>(stride)) == nullptr)
    return fail("WebP: the animation's first frame is corrupt or truncated");
  return {};
}

}  // namespace

Result<ImageData> decode_webp(std::span<const std::uint8_t> file) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK)
    return fail("not a WebP file");
  const int width = features.width, height = features.height;
  if (width <= 0 || height <= 0 || width > int(kMaxDimension) || height > int(kMaxDimension))
    return fail(fmt::format("WebP size {}x{} is out of range", width, height));
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  const std::uint64_t coded = coded_bytes(file);
  if (!backed(pixels, coded))
    return fail(
        fmt::format("WebP data of {} bytes is too short for its size {}x{}", coded, width, height));
  ImageData image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.bytes.resize(pixels * 4);
  if (features.has_animation) {
    if (Result<void> drawn = decode_first_frame(file, image); !drawn) return fail(drawn.error());
    return image;
  }
  if (WebPDecodeRGBAInto(file.data(), file.size(), image.bytes.data(), image.bytes.size(),
                         width * 4) == nullptr)
    return fail("WebP: the image data is corrupt or truncated");
  return image;
}

}  // namespace ostrafel::textures::image
