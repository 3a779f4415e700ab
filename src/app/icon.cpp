/*
 * Decodes PNG bytes into an 8-bit RGBA icon through libpng's simplified in-memory API, refusing
 * empty input, unreadable data and images over 1024 pixels on a side.
 */
#include "app/icon.hpp"

#include <png.h>

#include <cstring>

namespace ostrafel::app {

std::optional<Icon> decode_icon(std::span<const std::uint8_t> png) {
  if (png.empty()) return std::nullopt;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Set after the header is read, so libpng converts any source format to RGBA.
  image.format = PNG_FORMAT_RGBA;
  // An icon is small; refuse anything a window system would not take anyway.
  if (image.width == 0 || image.height == 0 || image.width > 1024 || image.height > 1024) {
    png_image_free(&image);
    return std::nullopt;
  }
  Icon icon;
  icon.width = image.width;
  icon.height = image.height;
  // Four bytes a pixel: a 16×16 icon takes 1024 bytes.
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  // Stride 0 packs rows with no padding.
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return icon;
}

}  // namespace ostrafel::app
