// Replays the fuzz corpus through the fuzz entry with any compiler, so every input the fuzzer
// kept (and every crash it found, once fixed) runs in CI under the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "zip_fuzz_entry.hpp"

namespace {

TEST(ZipFuzzCorpus, EveryInputRunsClean) {
  int inputs = 0;
  for (const auto& file : std::filesystem::directory_iterator(OSTRAFEL_ZIP_FUZZ_CORPUS)) {
    std::ifstream in(file.path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    SCOPED_TRACE(file.path().string());
    ostrafel::zip::testing::fuzz_one(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size());
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}

}  // namespace
