// The module's own UTF-8 check against the program's shared one (util/utf8.hpp), on the same
// megabyte of mixed-script text in the same run: the module keeps its own while it is faster.
#include <benchmark/benchmark.h>

#include <string>

#include "utf8.hpp"
#include "util/utf8.hpp"

namespace {

const std::string& mixed_text() {
  static const std::string text = [] {
    const std::string piece = "Grüße, мир, καλημέρα, 東京の空 plain ascii words 😀 ";
    std::string s;
    while (s.size() < (1 << 20)) s += piece;
    return s;
  }();
  return text;
}

void BM_ValidatorModule(benchmark::State& st) {
  const std::string& s = mixed_text();
  for (auto _ : st) benchmark::DoNotOptimize(lua_utf8::utf8_is_valid(s));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) *
                       static_cast<std::int64_t>(s.size()));
}
void BM_ValidatorShared(benchmark::State& st) {
  const std::string& s = mixed_text();
  for (auto _ : st) benchmark::DoNotOptimize(ostrafel::is_valid_utf8(s));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) *
                       static_cast<std::int64_t>(s.size()));
}
BENCHMARK(BM_ValidatorModule);
BENCHMARK(BM_ValidatorShared);

}  // namespace
