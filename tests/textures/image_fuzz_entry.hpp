// The one entry both the libFuzzer target and the corpus replay test feed: the PNG decoder and the
// DDS reader (plain and zstd-packed) on the same bytes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ostrafel::fuzz {

void image_fuzz_one(const std::uint8_t* data, std::size_t size);

}  // namespace ostrafel::fuzz
