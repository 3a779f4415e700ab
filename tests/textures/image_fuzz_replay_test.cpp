// Replays the fuzz corpus through the fuzz entry, and a fixed set of damaged variants of each
// file (truncations, bit flips, header fields set to extremes), so every build runs the same paths
// the fuzzer explores, under the sanitizers in the sanitizer build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "textures/image_fuzz_entry.hpp"

namespace ostrafel::textures {
namespace {

std::vector<std::uint8_t> read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ImageFuzzCorpus, EveryFileAndItsDamagedVariantsDecodeOrFailCleanly) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OSTRAFEL_IMAGE_FUZZ_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const auto original = read(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    fuzz::image_fuzz_one(original.data(), original.size());
    std::mt19937 rng(static_cast<std::uint32_t>(original.size()));
    for (int round = 0; round < 60; ++round) {
      if (original.empty()) break;
      const std::size_t keep = round % 3 == 0 ? rng() % original.size() : original.size();
      std::vector<std::uint8_t> bytes(original.begin(), original.begin() + std::ptrdiff_t(keep));
      switch (round % 3) {
        case 0: break;
        case 1:
          for (int k = 0; k < 4; ++k)
            bytes[rng() % bytes.size()] ^= std::uint8_t(1u << (rng() % 8));
          break;
        default: {
          // A 32-bit field (in the first 160 bytes, where the headers are) set to an extreme.
          const std::size_t at =
              (rng() % std::min<std::size_t>(bytes.size(), 160)) & ~std::size_t(3);
          const std::uint32_t values[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 16384, 16385, 1024, 4096};
          const std::uint32_t v = values[rng() % std::size(values)];
          for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
            bytes[at + i] = std::uint8_t(v >> (8 * i));
        }
      }
      fuzz::image_fuzz_one(bytes.data(), bytes.size());
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace ostrafel::textures
