// JPEG through libjpeg-turbo, decoded straight to RGBA (grey and YCbCr alike). libjpeg reports
// errors by longjmp from its error_exit hook, so the function that calls it holds no object with a
// destructor across the jump.
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

#include "textures/image_decoders.hpp"

namespace ostrafel::image {
namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool truncated;
};

void on_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}

// libjpeg only warns when the data ends early and pads the picture with grey; that is a failed
// load here.
void on_emit(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
    reinterpret_cast<JpegError*>(cinfo->err)->truncated = true;
}

// Phase 1 reads the header; phase 2 decodes into out. False on a libjpeg error.
bool read_header(jpeg_decompress_struct* cinfo, JpegError* err) {
  if (setjmp(err->jump)) return false;
  jpeg_read_header(cinfo, TRUE);
  cinfo->out_color_space = JCS_EXT_RGBA;
  return true;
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
bool read_rows(jpeg_decompress_struct* cinfo, JpegError* err, std::uint8_t* out,
               JDIMENSION end) {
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

  Result<ImageData> result = fail("JPEG decoding failed");
  if (!read_header(&cinfo, &err)) {
    result = fail(std::string("JPEG: ") + err.message);
  } else if (cinfo.image_width == 0 || cinfo.image_height == 0 ||
             cinfo.image_width > kMaxDimension || cinfo.image_height > kMaxDimension) {
    result = fail(fmt::format("JPEG size {}x{} is out of range", cinfo.image_width,
                              cinfo.image_height));
  } else {
    ImageData image;
    image.width = cinfo.image_width;
    image.height = cinfo.image_height;
    const std::size_t stride = std::size_t(image.width) * 4;
    bool ok = start(&cinfo, &err);
    // Grown as scanlines arrive, so a short file fails before the whole picture is allocated.
    const JDIMENSION batch = static_cast<JDIMENSION>(std::max<std::size_t>(1, (8u << 20) / stride));
    for (JDIMENSION y = 0; ok && y < image.height && !err.truncated; y += batch) {
      const JDIMENSION end = std::min<JDIMENSION>(image.height, y + batch);
      image.bytes.resize(std::size_t(end) * stride);
      ok = read_rows(&cinfo, &err, image.bytes.data(), end);
    }
    ok = ok && (err.truncated || finish(&cinfo, &err));
    if (!ok)
      result = fail(std::string("JPEG: ") + err.message);
    else if (err.truncated)
      result = fail("JPEG file is truncated");
    else
      result = std::move(image);
  }
  jpeg_destroy_decompress(&cinfo);
  return result;
}

}  // namespace ostrafel::image
