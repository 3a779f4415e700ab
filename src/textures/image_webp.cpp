// WebP through libwebp, lossy or lossless, decoded to RGBA.
#include <webp/decode.h>

#include "textures/image_decoders.hpp"

namespace ostrafel::image {

Result<ImageData> decode_webp(std::span<const std::uint8_t> file) {
  int width = 0, height = 0;
  if (!WebPGetInfo(file.data(), file.size(), &width, &height)) return fail("not a WebP file");
  if (width <= 0 || height <= 0 || width > int(kMaxDimension) || height > int(kMaxDimension))
    return fail(fmt::format("WebP size {}x{} is out of range", width, height));
  ImageData image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.bytes.resize(std::size_t(width) * std::size_t(height) * 4);
  if (WebPDecodeRGBAInto(file.data(), file.size(), image.bytes.data(), image.bytes.size(),
                         width * 4) == nullptr)
    return fail("WebP: the image data is corrupt or truncated");
  return image;
}

}  // namespace ostrafel::image
