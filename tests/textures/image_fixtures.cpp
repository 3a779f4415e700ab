/*
 * Builds test image files in memory: PNG through libpng's write callbacks, JPEG through libjpeg's
 * memory destination, WebP stills through libwebp, and animated WebP by writing the RIFF container
 * around still files. It also writes DDS headers, zstd frames and byte patterns. Every builder
 * returns a Bytes vector, which TempDir can write to files under a fresh folder that its
 * destructor deletes.
 */
#include "textures/image_fixtures.hpp"

#include <png.h>
#include <webp/encode.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace ostrafel::fixtures {
namespace {

// Writes v little-endian into an already sized buffer: 0x11223344 at offset 4 fills bytes 4 to 7
// with 44 33 22 11.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Puts the first character in the lowest byte, so put32 writes the characters back in reading
// order; a shorter string leaves the high bytes zero.
std::uint32_t fourcc(const std::string& s) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && i < s.size(); ++i)
    v |= std::uint32_t(std::uint8_t(s[i])) << (8 * i);
  return v;
}

}  // namespace

Bytes encode_png(const PngSpec& spec) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  // libpng reports errors by a longjmp back to this point, which is turned into an exception.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
  // Output is appended to out through the io pointer; the flush callback does nothing because
  // there is no stream to flush.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    // Palette bytes are read as RGB triples; one or two trailing bytes make no entry.
    std::vector<png_color> colors(spec.palette.size() / 3);
    for (std::size_t i = 0; i < colors.size(); ++i)
      colors[i] = {spec.palette[3 * i], spec.palette[3 * i + 1], spec.palette[3 * i + 2]};
    png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
  }
  if (!spec.trns.empty())
    png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), nullptr);
  png_write_info(png, info);
  // libpng gives the row length once the header is set, so pixels must hold height times that many
  // bytes: 64 RGBA pixels at depth 8 give 256 bytes a row.
  const std::size_t stride = png_get_rowbytes(png, info);
  std::vector<png_bytep> rows(spec.height);
  for (std::uint32_t y = 0; y < spec.height; ++y)
    rows[y] = const_cast<std::uint8_t*>(spec.pixels.data()) + y * stride;
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {

// libjpeg-turbo's compressor at quality 100; for CMYK input it writes the Adobe marker itself
// unless told not to.
Bytes encode_jpeg(std::uint32_t width, std::uint32_t height, int components, J_COLOR_SPACE input,
                  J_COLOR_SPACE coded, const Bytes& samples, bool progressive,
                  bool adobe_marker = true, int quality = 100, bool arithmetic = false) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and grows mem as it writes and leaves the final length in size; the buffer
  // is freed after its bytes are copied out.
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  c.in_color_space = input;
  // jpeg_set_defaults reads in_color_space, so it must come after the lines above, and the coded
  // colour space and quality come after it because it sets its own.
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, coded);
  if (!adobe_marker) c.write_Adobe_marker = FALSE;
  jpeg_set_quality(&c, quality, TRUE);
  c.arith_code = arithmetic ? TRUE : FALSE;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // Full-picture input is height rows of width times components bytes.
  const std::size_t stride = std::size_t(width) * components;
  // Samples of one pixel: every row is that pixel repeated.
  Bytes flat_row;
  // With one pixel's samples, e.g. 1 component, samples {128} and width 3, flat_row becomes {128,
  // 128, 128} and is fed for every row.
  if (samples.size() == std::size_t(components))
    for (std::uint32_t x = 0; x < width; ++x)
      flat_row.insert(flat_row.end(), samples.begin(), samples.end());
  // next_scanline counts the rows written so far, so it also indexes the source row.
  while (c.next_scanline < height) {
    JSAMPROW row = flat_row.empty()
                       ? const_cast<std::uint8_t*>(samples.data() + c.next_scanline * stride)
                       : flat_row.data();
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

}  // namespace

Bytes encode_grey_jpeg(std::uint32_t width, std::uint32_t height, const Bytes& grey,
                       bool progressive) {
  return encode_jpeg(width, height, 1, JCS_GRAYSCALE, JCS_GRAYSCALE, grey, progressive);
}

Bytes encode_jpeg_at_quality(const JpegSpec& spec) {
  // Any component count other than 1 is taken as RGB and coded as YCbCr.
  const bool grey = spec.components == 1;
  return encode_jpeg(spec.width, spec.height, spec.components, grey ? JCS_GRAYSCALE : JCS_RGB,
                     grey ? JCS_GRAYSCALE : JCS_YCbCr, spec.samples, spec.progressive, true,
                     spec.quality, spec.arithmetic);
}

Bytes encode_cmyk_jpeg(std::uint32_t width, std::uint32_t height, const Bytes& cmyk,
                       InkCoding coding) {
  // CMYK output is never progressive here; only cmyk_without_marker leaves out the Adobe marker.
  return encode_jpeg(width, height, 4, JCS_CMYK, coding == InkCoding::ycck ? JCS_YCCK : JCS_CMYK,
                     cmyk, false, coding != InkCoding::cmyk_without_marker);
}

Bytes encode_lossless_webp(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  std::uint8_t* out = nullptr;
  // Rows are width times 4 bytes with no padding; the libwebp buffer is copied, then freed with
  // WebPFree.
  const std::size_t n =
      WebPEncodeLosslessRGBA(rgba.data(), int(width), int(height), int(width * 4), &out);
  Bytes bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

Bytes encode_lossy_webp(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  std::uint8_t* out = nullptr;
  const std::size_t n =
      WebPEncodeRGBA(rgba.data(), int(width), int(height), int(width * 4), 90, &out);
  Bytes bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

Bytes encode_animated_webp(std::uint32_t width, std::uint32_t height,
                           const std::vector<WebpFrame>& frames) {
  // Each RIFF chunk is an id, a little-endian 32-bit size, the data, and one pad byte when the
  // size is odd; the pad is not counted in the size.
  const auto chunk = [](Bytes& out, const char* id, const Bytes& data) {
    out.insert(out.end(), id, id + 4);
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(data.size() >> (8 * i)));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1) out.push_back(0);
  };
  const auto le24 = [](Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 3; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
  };
  // The RIFF size at offset 4 stays zero until all chunks are written.
  Bytes file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  Bytes vp8x = {0x02 | 0x10, 0, 0, 0};  // animation, alpha
  // Canvas sizes are stored minus one in 24 bits, so 16 is written as 15.
  le24(vp8x, width - 1);
  le24(vp8x, height - 1);
  chunk(file, "VP8X", vp8x);
  chunk(file, "ANIM", Bytes(6, 0));  // transparent background, looping for ever
  for (const WebpFrame& f : frames) {
    const Bytes still = !f.still.empty() ? f.still
                        : f.lossless     ? encode_lossless_webp(f.width, f.height, f.rgba)
                                         : encode_lossy_webp(f.width, f.height, f.rgba);
    Bytes anmf;
    // Offsets are stored halved, so x = 12 is written as 6 and an odd offset loses its low bit.
    le24(anmf, f.x / 2);
    le24(anmf, f.y / 2);
    le24(anmf, f.width - 1);
    le24(anmf, f.height - 1);
    le24(anmf, 100);    // duration in ms
    anmf.push_back(0);  // blend, no disposal
    // The still file's picture chunks (ALPH, VP8, VP8L), without its RIFF header and VP8X.
    for (std::size_t pos = 12; pos + 8 <= still.size();) {
      // The size is read little-endian after the id. The step skips the pad byte of an odd size
      // and stops at the file's end, so a short last chunk is copied as far as it goes.
      const std::size_t size = std::size_t(still[pos + 4]) | std::size_t(still[pos + 5]) << 8 |
                               std::size_t(still[pos + 6]) << 16 |
                               std::size_t(still[pos + 7]) << 24;
      const std::size_t end = std::min(still.size(), pos + 8 + size + (size & 1));
      // The still's VP8X is dropped because the animation's own VP8X describes the canvas.
      if (std::memcmp(&still[pos], "VP8X", 4) != 0)
        anmf.insert(anmf.end(), still.begin() + std::ptrdiff_t(pos),
                    still.begin() + std::ptrdiff_t(end));
      pos = end;
    }
    chunk(file, "ANMF", anmf);
  }
  // The RIFF size counts everything after the id and the size field, hence minus 8.
  put32(file, 4, std::uint32_t(file.size() - 8));
  return file;
}

Bytes dds_file(const DdsSpec& spec, std::span<const std::uint8_t> payload) {
  // A 4-byte magic and a 124-byte header, then a 20-byte extension at offset 128 when dxgi is
  // nonzero.
  Bytes b(4 + 124 + (spec.dxgi ? 20 : 0), 0);
  std::memcpy(b.data(), "DDS ", 4);
  put32(b, 4, 124);
  put32(b, 8, 0x1 | 0x2 | 0x4 | 0x1000 | (spec.mip_count > 1 ? 0x20000 : 0));
  put32(b, 12, spec.height);
  put32(b, 16, spec.width);
  put32(b, 28, spec.mip_count);
  put32(b, 76, 32);
  if (spec.dxgi) {
    put32(b, 80, 0x4);
    put32(b, 84, fourcc("DX10"));
    put32(b, 128, spec.dxgi);
    put32(b, 132, 3);  // 2D texture
    put32(b, 140, spec.array_size);
  } else if (!spec.fourcc.empty()) {
    put32(b, 80, 0x4);
    put32(b, 84, fourcc(spec.fourcc));
  } else {
    // Without a FourCC: a bit count of 32 at offset 88 and four one-byte masks, lowest byte first.
    put32(b, 80, 0x41);
    put32(b, 88, 32);
    put32(b, 92, 0xFF);
    put32(b, 96, 0xFF00);
    put32(b, 100, 0xFF0000);
    put32(b, 104, 0xFF000000);
  }
  put32(b, 108, 0x1000);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes zstd(std::span<const std::uint8_t> bytes) {
  // The buffer is sized to zstd's worst case so one call fits, then shrunk to the real length.
  Bytes out(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
  out.resize(n);
  return out;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The seed spreads the starting state. Each byte is bits 16 to 23 of a linear congruential step
  // with unsigned wraparound, so the same seed always gives the same bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostrafel-img-XXXXXX").string();
  // mkdtemp replaces the X characters in place with a unique name and creates the folder.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name, std::span<const std::uint8_t> bytes) const {
  const std::filesystem::path p = path_ / name;
  // A name may contain subfolders, and they are created first.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return p.string();
}

}  // namespace ostrafel::fixtures
