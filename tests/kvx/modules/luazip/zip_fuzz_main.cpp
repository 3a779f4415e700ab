// libFuzzer target over the zip reader (clang with OSTRAFEL_FUZZ only).
#include "zip_fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrafel::zip::testing::fuzz_one(data, size);
  return 0;
}
