// The one fuzz input step over the zip reader, shared by the libFuzzer target and the corpus
// replay test: open the bytes as an archive, list it, and read every entry to its end.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ostrafel::zip::testing {

void fuzz_one(const std::uint8_t* data, std::size_t size);

}  // namespace ostrafel::zip::testing
