// libFuzzer target for the PNG, JPEG, WebP and DDS paths; built only with clang (see
// tests/textures/CMakeLists.txt).
#include "textures/image_fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrafel::fuzz::image_fuzz_one(data, size);
  return 0;
}
