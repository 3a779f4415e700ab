// PNG through libpng, every colour type expanded to 8-bit RGBA (palette and tRNS to alpha, grey to
// RGB, 16-bit scaled down). libpng reports errors by longjmp, so the functions that call it hold
// no object with a destructor.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <span>
#include <vector>

#include "textures/image_decoders.hpp"
#include "util/bytes.hpp"

namespace ostrafel::textures::image {
namespace {

struct PngContext {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  char message[256];
};

void on_error(png_structp png, png_const_charp text) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", text);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (length > ctx->size - ctx->pos) png_error(png, "PNG file is truncated");
  std::memcpy(out, ctx->data + ctx->pos, length);
  ctx->pos += length;
}

// Sets the transforms and reads the header. False on a libpng error (message in ctx).
bool read_header(png_structp png, png_infop info, png_uint_32* width, png_uint_32* height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, kMaxDimension, kMaxDimension);
  png_set_chunk_malloc_max(png, 64u << 20);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(*width) * 4) png_error(png, "unexpected row size");
  return true;
}

bool read_all(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

bool read_rows(png_structp png, std::uint8_t* first_row, std::size_t stride, png_uint_32 count) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (png_uint_32 i = 0; i < count; ++i) png_read_row(png, first_row + i * stride, nullptr);
  return true;
}

bool read_end(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, info);
  return true;
}

// zlib's largest expansion is 1032 to 1 (258-byte matches at under two bits each); a picture
// whose filtered rows would take more than that from the IDAT bytes present cannot be in the file.
constexpr std::uint64_t kMaxInflateRatio = 1032;

// Bytes of IDAT payload in the file (chunks walked as far as the file holds them).
std::uint64_t idat_bytes(std::span<const std::uint8_t> file) {
  std::uint64_t total = 0;
  for (std::size_t pos = 8; file.size() - pos >= 12;) {
    const std::uint64_t length = be32(&file[pos]);
    if (std::memcmp(&file[pos + 4], "IDAT", 4) == 0)
      total += std::min<std::uint64_t>(length, file.size() - pos - 8);
    if (length > file.size() - pos - 12) break;
    pos += 12 + static_cast<std::size_t>(length);
  }
  return total;
}

// The header (IHDR, which libpng has already checked) against the compressed data: the packed
// rows alone, without their filter bytes, are a lower bound on what must be inflated.
bool size_is_backed(std::span<const std::uint8_t> file) {
  const std::uint64_t width = be32(&file[16]), height = be32(&file[20]);
  const unsigned depth = file[24];
  unsigned channels = 1;
  switch (file[25]) {
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: break;
  }
  const std::uint64_t packed = width * height * depth * channels / 8;
  return packed <= (idat_bytes(file) + 1) * kMaxInflateRatio;
}

}  // namespace

Result<ImageData> decode_png(std::span<const std::uint8_t> file) {
  if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0) return fail("not a PNG file");
  PngContext ctx{file.data(), file.size(), 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
  if (png == nullptr) return fail("PNG: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail("PNG: out of memory");
  }
  png_set_read_fn(png, &ctx, on_read);

  Result<ImageData> result = fail("PNG decoding failed");
  png_uint_32 width = 0, height = 0;
  if (!read_header(png, info, &width, &height)) {
    result = fail(std::string("PNG: ") + ctx.message);
  } else if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
    result = fail(fmt::format("PNG size {}x{} is out of range", width, height));
  } else if (!size_is_backed(file)) {
    result = fail(fmt::format("PNG data is too short for its size {}x{}", width, height));
  } else {
    ImageData image;
    image.width = width;
    image.height = height;
    const std::size_t stride = std::size_t(width) * 4;
    bool ok = true;
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
      image.bytes.resize(stride * height);
      std::vector<png_bytep> rows(height);
      for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.bytes.data() + y * stride;
      ok = read_all(png, info, rows.data());
    } else {
      // Grown as rows arrive, so a short file fails before the whole picture is allocated.
      const png_uint_32 batch = std::max<png_uint_32>(1, (8u << 20) / stride);
      for (png_uint_32 y = 0; ok && y < height; y += batch) {
        const png_uint_32 n = std::min(batch, height - y);
        image.bytes.resize((std::size_t(y) + n) * stride);
        ok = read_rows(png, image.bytes.data() + y * stride, stride, n);
      }
      ok = ok && read_end(png, info);
    }
    if (ok)
      result = std::move(image);
    else
      result = fail(std::string("PNG: ") + ctx.message);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

}  // namespace ostrafel::textures::image
