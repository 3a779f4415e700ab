// Small image files made by the tests themselves: encoders for PNG, JPEG and WebP, a DDS writer,
// zstd packing and a temporary folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace ostrafel::fixtures {

using Bytes = std::vector<std::uint8_t>;

struct PngSpec {
  std::uint32_t width = 1, height = 1;
  int color_type = 6;  // PNG_COLOR_TYPE_*
  int bit_depth = 8;
  Bytes pixels;   // raw samples, rows packed at the given depth (16-bit big-endian)
  Bytes palette;  // RGB triples, for palette images
  Bytes trns;     // alpha per palette entry
  bool interlaced = false;
};
Bytes encode_png(const PngSpec& spec);
Bytes encode_grey_jpeg(std::uint32_t width, std::uint32_t height, const Bytes& grey,
                       bool progressive = false);
// Grey (1 component) or RGB (3, coded as YCbCr with cjpeg's default subsampling) samples at
// cjpeg's default quality, Huffman- or arithmetic-coded. Samples of a single pixel stand for a
// flat picture of that pixel, made a row at a time: a huge one costs no memory to encode.
struct JpegSpec {
  std::uint32_t width = 1, height = 1;
  int components = 3;
  Bytes samples;
  bool arithmetic = false;
  bool progressive = false;
  int quality = 75;
};
Bytes encode_jpeg_at_quality(const JpegSpec& spec);
// CMYK samples as the file stores them (Adobe's inverted sense: 255 is no ink), coded as CMYK or
// as YCCK with the Adobe marker, or as CMYK without it.
enum class InkCoding { cmyk, ycck, cmyk_without_marker };
Bytes encode_cmyk_jpeg(std::uint32_t width, std::uint32_t height, const Bytes& cmyk,
                       InkCoding coding);
Bytes encode_lossless_webp(std::uint32_t width, std::uint32_t height, const Bytes& rgba);
Bytes encode_lossy_webp(std::uint32_t width, std::uint32_t height, const Bytes& rgba);

struct WebpFrame {
  std::uint32_t x = 0, y = 0;  // even, as the container stores half offsets
  std::uint32_t width = 1, height = 1;
  Bytes rgba;
  bool lossless = true;
  Bytes still;  // when not empty, a still WebP file used as the frame instead of rgba
};
// An animation on a width x height canvas, one ANMF chunk per frame, with frame rectangles as
// given: the container written here from each frame's still file.
Bytes encode_animated_webp(std::uint32_t width, std::uint32_t height,
                           const std::vector<WebpFrame>& frames);

struct DdsSpec {
  std::uint32_t width = 4, height = 4;
  std::uint32_t mip_count = 1;  // written with the mip-count flag when > 1
  // A DX10 header with this DXGI format and array size when dxgi != 0.
  std::uint32_t dxgi = 0;
  std::uint32_t array_size = 1;
  // Legacy header: a FourCC, or (when fourcc is empty) 32-bit RGBA masks.
  std::string fourcc;
};
// The header followed by payload.
Bytes dds_file(const DdsSpec& spec, std::span<const std::uint8_t> payload);
Bytes zstd(std::span<const std::uint8_t> bytes);

// A pattern of n bytes, distinct enough to catch a wrong offset.
Bytes pattern(std::size_t n, std::uint8_t seed = 1);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name, std::span<const std::uint8_t> bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace ostrafel::fixtures
