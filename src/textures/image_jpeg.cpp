// JPEG through libjpeg-turbo, decoded straight to RGBA (grey and YCbCr alike), or to CMYK and
// converted here (CMYK and YCCK, which libjpeg cannot turn into RGB itself). libjpeg reports
// errors (and here warnings about damaged data too) by longjmp from its message hooks, so the
// functions that call it hold no object with a destructor across the jump.
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

#include "textures/image_decoders.hpp"

namespace ostrafel::textures::image {
namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool truncated;
};

[[noreturn]] void fail_with_message(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_error_exit(j_common_ptr cinfo) { fail_with_message(cinfo); }

void on_message(j_common_ptr) {}

// libjpeg only warns where the data is damaged or ends early, and carries on with a picture padded
// in grey or garbled from there; either is a failed load here, stopped at once so that a hostile
// file costs no more decoding.
bool is_corrupt_data(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION: return true;
    default: return false;
  }
}

void on_emit(j_common_ptr cinfo, int level) {
  if (level >= 0 || !is_corrupt_data(cinfo->err->msg_code)) return;
  reinterpret_cast<JpegError*>(cinfo->err)->truncated = cinfo->err->msg_code == JWRN_JPEG_EOF;
  fail_with_message(cinfo);
}

// Arithmetic coding has no floor per MCU: a flat picture of any size codes in a few bytes, and
// the decoder reads zeros once the data ends, as the coding allows, so neither the length of the
// data nor its end bounds the picture. The bound is a policy, that of the WebP decoder: real
// arithmetic-coded pictures (photographs, screenshots, diagrams, at qualities 30 to 95) measure
// 2 to 125 pixels per coded byte. Pictures up to 2048 x 2048 pass whatever their data, so that a
// small flat picture still loads; beyond that, 16384 x 16384 needs 16 KiB.
constexpr std::uint64_t kMaxArithPixelsPerCodedByte = 16384;
constexpr std::uint64_t kArithPixelsAlwaysBacked = 2048 * 2048;

// Every MCU of a Huffman-coded scan takes at least one bit (the first scan of a progressive file
// codes every DC value), so the entropy-coded bytes bound the picture a file can describe.
bool size_is_backed(const jpeg_decompress_struct& cinfo, std::size_t scan_bytes) {
  if (cinfo.arith_code) {
    const std::uint64_t pixels = std::uint64_t{cinfo.image_width} * cinfo.image_height;
    return pixels <= kArithPixelsAlwaysBacked ||
           pixels <= std::uint64_t{scan_bytes} * kMaxArithPixelsPerCodedByte;
  }
  const std::uint64_t mcu_w = 8u * std::max(1, cinfo.max_h_samp_factor);
  const std::uint64_t mcu_h = 8u * std::max(1, cinfo.max_v_samp_factor);
  const std::uint64_t mcus =
      (cinfo.image_width + mcu_w - 1) / mcu_w * ((cinfo.image_height + mcu_h - 1) / mcu_h);
  return mcus <= std::uint64_t{scan_bytes} * 8;
}

// libjpeg's own working memory (the coefficients of a progressive file, chiefly) is held to what
// the largest accepted picture needs; beyond it libjpeg fails instead of allocating.
constexpr long kMaxDecoderMemory = 512l << 20;

// Phase 1 reads the header; phase 2 decodes into out. False on a libjpeg error.
bool read_header(jpeg_decompress_struct* cinfo, JpegError* err) {
  if (setjmp(err->jump)) return false;
  jpeg_read_header(cinfo, TRUE);
  const bool ink = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = ink ? JCS_CMYK : JCS_EXT_RGBA;
  return true;
}

// Four-channel JPEGs store ink inverted, as Adobe's writers do (255 is no ink), and Pillow and
// ImageMagick read every CMYK file so, marker or not. The naive conversion they use, in that
// sense: R = C * K / 255, rounded, and likewise G from M and B from Y.
void cmyk_to_rgba(std::uint8_t* p, std::size_t pixels) {
  const auto scale = [](unsigned v, unsigned k) { return std::uint8_t((v * k + 127) / 255); };
  for (std::size_t i = 0; i < pixels; ++i, p += 4) {
    const unsigned k = p[3];
    p[0] = scale(p[0], k);
    p[1] = scale(p[1], k);
    p[2] = scale(p[2], k);
    p[3] = 255;
  }
}

bool start(jpeg_decompress_struct* cinfo, JpegError* err) {
  if (setjmp(err->jump)) return false;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != 4) {
    std::snprintf(err->message, sizeof err->message, "unexpected output layout");
    return false;
  }
  return true;
}

// Scanlines up to row end, into out (which holds row 0 of the picture).
bool read_rows(jpeg_decompress_struct* cinfo, JpegError* err, std::uint8_t* out, JDIMENSION end) {
  if (setjmp(err->jump)) return false;
  const std::size_t stride = std::size_t(cinfo->output_width) * 4;
  while (cinfo->output_scanline < end) {
    JSAMPROW row = out + std::size_t(cinfo->output_scanline) * stride;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  return true;
}

bool finish(jpeg_decompress_struct* cinfo, JpegError* err) {
  if (setjmp(err->jump)) return false;
  jpeg_finish_decompress(cinfo);
  return true;
}

}  // namespace

Result<ImageData> decode_jpeg(std::span<const std::uint8_t> file) {
  if (file.size() < 3 || file[0] != 0xFF || file[1] != 0xD8) return fail("not a JPEG file");
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error_exit;
  err.mgr.output_message = on_message;
  err.mgr.emit_message = on_emit;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));

  cinfo.mem->max_memory_to_use = kMaxDecoderMemory;

  Result<ImageData> result = fail("JPEG decoding failed");
  if (!read_header(&cinfo, &err)) {
    result = fail(err.truncated ? std::string("JPEG file is truncated")
                                : std::string("JPEG: ") + err.message);
  } else if (cinfo.image_width == 0 || cinfo.image_height == 0 ||
             cinfo.image_width > kMaxDimension || cinfo.image_height > kMaxDimension) {
    result =
        fail(fmt::format("JPEG size {}x{} is out of range", cinfo.image_width, cinfo.image_height));
  } else if (!size_is_backed(cinfo, cinfo.src->bytes_in_buffer)) {
    result = fail(fmt::format("JPEG data of {} bytes is too short for its size {}x{}",
                              cinfo.src->bytes_in_buffer, cinfo.image_width, cinfo.image_height));
  } else {
    ImageData image;
    image.width = cinfo.image_width;
    image.height = cinfo.image_height;
    const std::size_t stride = std::size_t(image.width) * 4;
    bool ok = start(&cinfo, &err);
    // Grown as scanlines arrive, so a short file fails before the whole picture is allocated.
    const JDIMENSION batch = static_cast<JDIMENSION>(std::max<std::size_t>(1, (8u << 20) / stride));
    for (JDIMENSION y = 0; ok && y < image.height; y += batch) {
      const JDIMENSION end = std::min<JDIMENSION>(image.height, y + batch);
      image.bytes.resize(std::size_t(end) * stride);
      ok = read_rows(&cinfo, &err, image.bytes.data(), end);
      if (ok && cinfo.out_color_space == JCS_CMYK)
        cmyk_to_rgba(image.bytes.data() + std::size_t(y) * stride,
                     std::size_t(end - y) * image.width);
    }
    ok = ok && finish(&cinfo, &err);
    if (err.truncated)
      result = fail("JPEG file is truncated");
    else if (!ok)
      result = fail(std::string("JPEG: ") + err.message);
    else
      result = std::move(image);
  }
  jpeg_destroy_decompress(&cinfo);
  return result;
}

}  // namespace ostrafel::textures::image
