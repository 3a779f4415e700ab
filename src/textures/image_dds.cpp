// DDS container reader (legacy FourCC headers and the DX10 extension) over a pull-based byte
// source, and the zstd stream that ".dds.zst" files wrap it in. The header decides exactly how many
// pixel bytes are read, so a hostile stream is never expanded beyond that.
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "textures/image_decoders.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace ostrafel::textures::image {
namespace {

// Packs four characters with the first in the lowest byte, so a code built here equals le32 of the
// same four characters read from the file in order. The array bound of 5 takes the literal's
// terminating null, which is ignored.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
         std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

// The four bytes every DDS file opens with, compared in read_dds before any header field is
// trusted.
constexpr std::uint32_t kMagic = fourcc("DDS ");
// The header and its pixel format each store their own size, and read_dds refuses a file whose
// stored sizes differ from these.
constexpr std::uint32_t kHeaderSize = 124;
constexpr std::uint32_t kPixelFormatSize = 32;
// Header flag: without it the stored mip count is ignored and a single level is assumed.
constexpr std::uint32_t kFlagMipMapCount = 0x20000;
// Pixel format flags tested by from_legacy and read_dds: an alpha mask is present, a FourCC code
// is present, or uncompressed RGB is described by channel masks.
constexpr std::uint32_t kPfAlphaPixels = 0x1;
constexpr std::uint32_t kPfFourCC = 0x4;
constexpr std::uint32_t kPfRgb = 0x40;

// DXGI_FORMAT names without their prefix, by value.
constexpr std::array<const char*, 116> kDxgiNames = {"UNKNOWN",
                                                     "R32G32B32A32_TYPELESS",
                                                     "R32G32B32A32_FLOAT",
                                                     "R32G32B32A32_UINT",
                                                     "R32G32B32A32_SINT",
                                                     "R32G32B32_TYPELESS",
                                                     "R32G32B32_FLOAT",
                                                     "R32G32B32_UINT",
                                                     "R32G32B32_SINT",
                                                     "R16G16B16A16_TYPELESS",
                                                     "R16G16B16A16_FLOAT",
                                                     "R16G16B16A16_UNORM",
                                                     "R16G16B16A16_UINT",
                                                     "R16G16B16A16_SNORM",
                                                     "R16G16B16A16_SINT",
                                                     "R32G32_TYPELESS",
                                                     "R32G32_FLOAT",
                                                     "R32G32_UINT",
                                                     "R32G32_SINT",
                                                     "R32G8X24_TYPELESS",
                                                     "D32_FLOAT_S8X24_UINT",
                                                     "R32_FLOAT_X8X24_TYPELESS",
                                                     "X32_TYPELESS_G8X24_UINT",
                                                     "R10G10B10A2_TYPELESS",
                                                     "R10G10B10A2_UNORM",
                                                     "R10G10B10A2_UINT",
                                                     "R11G11B10_FLOAT",
                                                     "R8G8B8A8_TYPELESS",
                                                     "R8G8B8A8_UNORM",
                                                     "R8G8B8A8_UNORM_SRGB",
                                                     "R8G8B8A8_UINT",
                                                     "R8G8B8A8_SNORM",
                                                     "R8G8B8A8_SINT",
                                                     "R16G16_TYPELESS",
                                                     "R16G16_FLOAT",
                                                     "R16G16_UNORM",
                                                     "R16G16_UINT",
                                                     "R16G16_SNORM",
                                                     "R16G16_SINT",
                                                     "R32_TYPELESS",
                                                     "D32_FLOAT",
                                                     "R32_FLOAT",
                                                     "R32_UINT",
                                                     "R32_SINT",
                                                     "R24G8_TYPELESS",
                                                     "D24_UNORM_S8_UINT",
                                                     "R24_UNORM_X8_TYPELESS",
                                                     "X24_TYPELESS_G8_UINT",
                                                     "R8G8_TYPELESS",
                                                     "R8G8_UNORM",
                                                     "R8G8_UINT",
                                                     "R8G8_SNORM",
                                                     "R8G8_SINT",
                                                     "R16_TYPELESS",
                                                     "R16_FLOAT",
                                                     "D16_UNORM",
                                                     "R16_UNORM",
                                                     "R16_UINT",
                                                     "R16_SNORM",
                                                     "R16_SINT",
                                                     "R8_TYPELESS",
                                                     "R8_UNORM",
                                                     "R8_UINT",
                                                     "R8_SNORM",
                                                     "R8_SINT",
                                                     "A8_UNORM",
                                                     "R1_UNORM",
                                                     "R9G9B9E5_SHAREDEXP",
                                                     "R8G8_B8G8_UNORM",
                                                     "G8R8_G8B8_UNORM",
                                                     "BC1_TYPELESS",
                                                     "BC1_UNORM",
                                                     "BC1_UNORM_SRGB",
                                                     "BC2_TYPELESS",
                                                     "BC2_UNORM",
                                                     "BC2_UNORM_SRGB",
                                                     "BC3_TYPELESS",
                                                     "BC3_UNORM",
                                                     "BC3_UNORM_SRGB",
                                                     "BC4_TYPELESS",
                                                     "BC4_UNORM",
                                                     "BC4_SNORM",
                                                     "BC5_TYPELESS",
                                                     "BC5_UNORM",
                                                     "BC5_SNORM",
                                                     "B5G6R5_UNORM",
                                                     "B5G5R5A1_UNORM",
                                                     "B8G8R8A8_UNORM",
                                                     "B8G8R8X8_UNORM",
                                                     "R10G10B10_XR_BIAS_A2_UNORM",
                                                     "B8G8R8A8_TYPELESS",
                                                     "B8G8R8A8_UNORM_SRGB",
                                                     "B8G8R8X8_TYPELESS",
                                                     "B8G8R8X8_UNORM_SRGB",
                                                     "BC6H_TYPELESS",
                                                     "BC6H_UF16",
                                                     "BC6H_SF16",
                                                     "BC7_TYPELESS",
                                                     "BC7_UNORM",
                                                     "BC7_UNORM_SRGB",
                                                     "AYUV",
                                                     "Y410",
                                                     "Y416",
                                                     "NV12",
                                                     "P010",
                                                     "P016",
                                                     "420_OPAQUE",
                                                     "YUY2",
                                                     "Y210",
                                                     "Y216",
                                                     "NV11",
                                                     "AI44",
                                                     "IA44",
                                                     "P8",
                                                     "A8P8",
                                                     "B4G4R4A4_UNORM"};

// Only these five DXGI values load. Every other value, including those reached from legacy codes,
// fails with its name.
constexpr std::uint32_t kDxgiR8G8B8A8Unorm = 28;
constexpr std::uint32_t kDxgiBc1Unorm = 71;
constexpr std::uint32_t kDxgiBc2Unorm = 74;
constexpr std::uint32_t kDxgiBc3Unorm = 77;
constexpr std::uint32_t kDxgiBc7Unorm = 98;

// Names a DXGI value for error messages. Values past the end of the table print as the number with
// its prefix restored; for example, 200 gives DXGI_FORMAT_200.
std::string dxgi_name(std::uint32_t value) {
  if (value < kDxgiNames.size()) return kDxgiNames[value];
  return "DXGI_FORMAT_" + std::to_string(value);
}

// Returns an error result rather than throwing, so from_legacy can hand its result back unchanged.
Result<TextureFormat> from_dxgi(std::uint32_t value) {
  switch (value) {
    case kDxgiR8G8B8A8Unorm: return TextureFormat::Rgba8Unorm;
    case kDxgiBc1Unorm: return TextureFormat::Bc1RgbaUnorm;
    case kDxgiBc2Unorm: return TextureFormat::Bc2RgbaUnorm;
    case kDxgiBc3Unorm: return TextureFormat::Bc3RgbaUnorm;
    case kDxgiBc7Unorm: return TextureFormat::Bc7RgbaUnorm;
    default: return fail("Unsupported DDS format: " + dxgi_name(value));
  }
}

// The legacy header's pixel format, as the DXGI format it stands for where there is one.
Result<TextureFormat> from_legacy(const std::uint8_t* pf) {
  // pf points at the 32-byte pixel format, whose flags sit at offset 4 and FourCC code at offset
  // 8, just past its stored size.
  const std::uint32_t flags = le32(pf + 4);
  const std::uint32_t code = le32(pf + 8);
  if (flags & kPfFourCC) {
    switch (code) {
      case fourcc("DXT1"): return TextureFormat::Bc1RgbaUnorm;
      case fourcc("DXT2"):
      case fourcc("DXT3"): return TextureFormat::Bc2RgbaUnorm;
      case fourcc("DXT4"):
      case fourcc("DXT5"): return TextureFormat::Bc3RgbaUnorm;
      case fourcc("ATI1"):
      // These legacy codes have no TextureFormat case of their own. They take the path through
      // from_dxgi, which accepts only the five values above and otherwise names the format in its
      // message.
      case fourcc("BC4U"): return from_dxgi(80);
      case fourcc("BC4S"): return from_dxgi(81);
      case fourcc("ATI2"):
      case fourcc("BC5U"): return from_dxgi(83);
      case fourcc("BC5S"): return from_dxgi(84);
      case fourcc("RGBG"): return from_dxgi(68);
      case fourcc("GRGB"): return from_dxgi(69);
      // Direct3D 9 format numbers stored in the FourCC field.
      case 36: return from_dxgi(11);
      case 110: return from_dxgi(13);
      case 111: return from_dxgi(54);
      case 112: return from_dxgi(34);
      case 113: return from_dxgi(10);
      case 114: return from_dxgi(41);
      case 115: return from_dxgi(16);
      case 116: return from_dxgi(2);
      default: break;
    }
    // An unknown code is spelled out lowest byte first, as fourcc packs it, with unprintable bytes
    // shown as '?'. A numeric code outside the list above still gives readable text.
    std::string text = "FOURCC_";
    for (int i = 0; i < 4; ++i) {
      const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
      text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return fail("Unsupported DDS format: " + text);
  }
  // Uncompressed data is recognised by its bit count and channel masks, not by any code.
  if (flags & kPfRgb) {
    const std::uint32_t bits = le32(pf + 12);
    const std::uint32_t r = le32(pf + 16), g = le32(pf + 20), b = le32(pf + 24);
    // The alpha mask is read only when the alpha flag marks it as meaningful. Otherwise it counts
    // as zero, which is what the alpha-free match below expects.
    const std::uint32_t a = (flags & kPfAlphaPixels) ? le32(pf + 28) : 0;
    // Each 32-bit case needs an exact mask match; a layout with the same masks in a different
    // order does not match and falls through to the error.
    if (bits == 32) {
      if (r == 0xFF && g == 0xFF00 && b == 0xFF0000 && a == 0xFF000000)
        return TextureFormat::Rgba8Unorm;
      if (r == 0xFF0000 && g == 0xFF00 && b == 0xFF && a == 0xFF000000) return from_dxgi(87);
      if (r == 0xFF0000 && g == 0xFF00 && b == 0xFF && a == 0) return from_dxgi(88);
      if (r == 0x3FF && g == 0xFFC00 && b == 0x3FF00000) return from_dxgi(24);
      if (r == 0xFFFF && g == 0xFFFF0000) return from_dxgi(35);
    }
    // Only one 16-bit layout is recognised. Any other bit count or mask set ends in an error
    // naming the bit count; a 24-bit file, for example, gives RGB24.
    if (bits == 16 && r == 0xF800 && g == 0x7E0 && b == 0x1F) return from_dxgi(85);
    return fail("Unsupported DDS format: RGB" + std::to_string(bits));
  }
  // A pixel format with neither the FourCC nor the RGB flag is reported under the name of table
  // entry 0.
  return fail("Unsupported DDS format: " + dxgi_name(0));
}

// Turns a short read into a truncation error that names the part and both byte counts, and passes
// a source error through unchanged.
Result<void> read_exact(ByteSource& source, std::span<std::uint8_t> out, const char* what) {
  Result<std::size_t> got = source.read(out);
  if (!got) return fail(got.error());
  // A source fills the span unless its data ended, so one call decides the matter and no retry
  // loop is needed.
  if (*got != out.size())
    return fail(
        fmt::format("DDS file is truncated: {} needs {} bytes, found {}", what, out.size(), *got));
  return {};
}

// Serves an in-memory buffer without copying it, so the caller's bytes must outlive the source.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // pos_ never passes bytes_.size(), so the subtraction cannot wrap. At the end n is 0 and the
    // read reports no bytes, which callers treat as truncation.
    const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Decompresses on demand into exactly the bytes asked for. Compressed input comes from memory or
// from a file, a chunk at a time.
class ZstdSource final : public ByteSource {
 public:
  // Only one input is used: a non-null file is read in chunks, and otherwise the memory span is
  // fed in once, whole. The file is never closed here.
  ZstdSource(std::span<const std::uint8_t> memory, std::FILE* file)
      : memory_(memory), file_(file), stream_(ZSTD_createDStream()) {
    // The chunk takes the input size zstd recommends, and memory input needs no buffer of its own.
    if (file_ != nullptr) chunk_.resize(ZSTD_DStreamInSize());
  }
  ~ZstdSource() override { ZSTD_freeDStream(stream_); }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // Creating the stream can fail with a null pointer. That is reported on the first read rather
    // than from the constructor.
    if (stream_ == nullptr) return fail("zstd: out of memory");
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    // Each pass decodes what the current input allows and refills when it is used up. The loop
    // ends when out is full or the compressed input has ended.
    while (ob.pos < ob.size) {
      // After a failed refill, in_ is still exhausted, and the next line leaves the loop either
      // way.
      if (in_.pos == in_.size && !refill()) break;
      if (in_.pos == in_.size) break;
      // Only errors are acted on here; whether more input is needed is decided by the loop itself.
      const std::size_t rc = ZSTD_decompressStream(stream_, &ob, &in_);
      if (ZSTD_isError(rc)) return fail(std::string("zstd: ") + ZSTD_getErrorName(rc));
    }
    // Flush whatever the decoder still holds from input it has already taken.
    while (ob.pos < ob.size) {
      const std::size_t before = ob.pos;
      ZSTD_inBuffer empty{nullptr, 0, 0};
      const std::size_t rc = ZSTD_decompressStream(stream_, &ob, &empty);
      if (ZSTD_isError(rc)) return fail(std::string("zstd: ") + ZSTD_getErrorName(rc));
      // No progress with empty input means the decoder holds nothing more. The count returned then
      // stays below out's size, and callers see truncation.
      if (ob.pos == before) break;
    }
    // fread comes up short both at end of file and on an error. ferror tells the two apart, so a
    // failed disk read is not reported as a truncated file.
    if (file_ != nullptr && std::ferror(file_)) return fail(Error::last_os());
    return ob.pos;
  }

 private:
  // False at the end of the compressed input.
  bool refill() {
    // Memory input is handed over once. Any later call reports the end, and an empty span reports
    // it at once.
    if (file_ == nullptr) {
      if (!memory_started_) {
        memory_started_ = true;
        in_ = ZSTD_inBuffer{memory_.data(), memory_.size(), 0};
        return !memory_.empty();
      }
      return false;
    }
    // A zero-byte read ends the input, and read's ferror check decides whether that was an error.
    const std::size_t n = std::fread(chunk_.data(), 1, chunk_.size(), file_);
    in_ = ZSTD_inBuffer{chunk_.data(), n, 0};
    return n > 0;
  }

  std::span<const std::uint8_t> memory_;
  bool memory_started_ = false;
  std::FILE* file_;
  ZSTD_DStream* stream_;
  std::vector<std::uint8_t> chunk_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
};

}  // namespace

// Reads, in order, the magic and header, the DX10 extension when flagged, and then exactly the
// pixel bytes the header implies. Nothing after them is read, so trailing data is ignored.
Result<ImageData> read_dds(ByteSource& source) {
  std::array<std::uint8_t, 4 + kHeaderSize> head{};
  if (auto r = read_exact(source, head, "the header"); !r) return fail(r.error());
  if (le32(head.data()) != kMagic) return fail("not a DDS file (bad magic)");
  const std::uint8_t* h = head.data() + 4;
  // h starts past the magic, and every offset below is relative to it. The pixel format begins 72
  // bytes in.
  if (le32(h) != kHeaderSize) return fail("DDS header has a bad size");
  if (le32(h + 72) != kPixelFormatSize) return fail("DDS pixel format has a bad size");
  const std::uint32_t flags = le32(h + 4);
  // Height is stored before width.
  const std::uint32_t height = le32(h + 8);
  const std::uint32_t width = le32(h + 12);
  std::uint32_t levels = (flags & kFlagMipMapCount) ? le32(h + 24) : 1;
  // A flagged count of zero is treated as one level, the same as an unflagged header.
  if (levels == 0) levels = 1;
  const std::uint8_t* pf = h + 72;

  std::uint32_t layers = 1;
  Result<TextureFormat> format = TextureFormat::Rgba8Unorm;
  // The FourCC DX10 means a 20-byte extension follows the header. Its DXGI value replaces the
  // legacy pixel format entirely.
  if ((le32(pf + 4) & kPfFourCC) && le32(pf + 8) == fourcc("DX10")) {
    std::array<std::uint8_t, 20> dx10{};
    if (auto r = read_exact(source, dx10, "the DX10 header"); !r) return fail(r.error());
    format = from_dxgi(le32(dx10.data()));
    // The array size is the fourth 32-bit field of the extension. Legacy headers always give one
    // layer.
    layers = le32(dx10.data() + 12);
  } else {
    format = from_legacy(pf);
  }
  // An unsupported format stops here, before the sizes are checked, so its message takes
  // precedence over a size error.
  if (!format) return fail(format.error());

  // Dimensions and layers are bounded before any size arithmetic, which keeps the byte totals
  // below far from 64-bit overflow.
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension)
    return fail(
        fmt::format("DDS size {}x{} is out of range (1 to {})", width, height, kMaxDimension));
  if (layers == 0 || layers > kMaxLayers)
    return fail(fmt::format("DDS array size {} is out of range (1 to {})", layers, kMaxLayers));
  // A full mip chain halves the larger side down to 1, which gives bit_width of that side as its
  // level count. A 1000x600 image allows 10 levels (1000, 500, ..., 1); a 1x1 image allows 1.
  const auto full_chain = static_cast<std::uint32_t>(std::bit_width(std::max(width, height)));
  if (levels > full_chain)
    return fail(fmt::format("DDS has {} mip levels; a {}x{} image has at most {}", levels, width,
                            height, full_chain));

  // Sums level_byte_size over the mip chain for one layer. Every layer carries the same chain, so
  // the total is that sum times the layer count.
  std::uint64_t layer_bytes = 0;
  for (std::uint32_t level = 0; level < levels; ++level)
    layer_bytes += level_byte_size(*format, width, height, level);
  const std::uint64_t total = layer_bytes * layers;
  // Checked before anything is allocated, so a header alone can never ask for more than
  // kMaxImageBytes.
  if (total > kMaxImageBytes)
    return fail(
        fmt::format("DDS pixel data of {} bytes is over the limit of {}", total, kMaxImageBytes));

  ImageData image;
  image.format = *format;
  image.width = width;
  image.height = height;
  image.mip_level_count = levels;
  image.layers = layers;
  // Grown a chunk at a time, so a short stream fails before the whole size is allocated.
  constexpr std::size_t kChunk = 8u << 20;
  std::size_t done = 0;
  while (done < total) {
    // For example, 20 MiB of pixel data is read as 8 MiB, then 8 MiB, then 4 MiB.
    const std::size_t step = std::min<std::uint64_t>(kChunk, total - done);
    image.bytes.resize(done + step);
    // Each step fills only the newly grown tail of image.bytes.
    Result<std::size_t> got = source.read(std::span(image.bytes).subspan(done, step));
    if (!got) return fail(got.error());
    // The message reports the whole amount needed and the total found so far, not just this step.
    if (*got != step)
      return fail(fmt::format("DDS file is truncated: the pixel data needs {} bytes, found {}",
                              total, done + *got));
    done += step;
  }
  return image;
}

// Uncompressed input is read straight from memory, and the result keeps its own copy of the pixel
// bytes.
Result<ImageData> decode_dds(std::span<const std::uint8_t> bytes) {
  SpanSource source(bytes);
  return read_dds(source);
}

// Decompresses only as far as read_dds asks. A small compressed file claiming a large image fails
// once its data runs out, without inflating more than it holds.
Result<ImageData> decode_dds_zst(std::span<const std::uint8_t> file) {
  ZstdSource source(file, nullptr);
  return read_dds(source);
}

// file must be open for reading. It is left open for the caller to close.
Result<ImageData> read_dds_zst_file(std::FILE* file) {
  ZstdSource source({}, file);
  return read_dds(source);
}

}  // namespace ostrafel::textures::image
