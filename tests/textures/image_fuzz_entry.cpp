/*
 * Feeds the same bytes to the PNG, JPEG, WebP, DDS and zstd-packed DDS decoders. When a decode
 * succeeds, the program aborts unless its byte count equals its layers times the summed sizes of
 * its mip levels, so any mismatch shows up as a crash.
 */
#include "textures/image_fuzz_entry.hpp"

#include <cstdlib>
#include <span>

#include "textures/image_decoders.hpp"

namespace ostrafel::fuzz {
namespace {

// A decoder that says yes must hand back exactly the bytes its header promises.
void check(const Result<textures::ImageData>& image) {
  if (!image) return;
  std::uint64_t want = 0;
  for (std::uint32_t level = 0; level < image->mip_level_count; ++level)
    want += textures::level_byte_size(image->format, image->width, image->height, level);
  // Aborting makes both libFuzzer and the replay test report the input.
  if (image->bytes.size() != want * image->layers) std::abort();
}

}  // namespace

void image_fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check(textures::image::decode_png(bytes));
  check(textures::image::decode_jpeg(bytes));
  check(textures::image::decode_webp(bytes));
  check(textures::image::decode_dds(bytes));
  check(textures::image::decode_dds_zst(bytes));
}

}  // namespace ostrafel::fuzz
