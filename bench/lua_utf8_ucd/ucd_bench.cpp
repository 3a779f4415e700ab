// Speed of the Unicode functions of lua-utf8, each beside a reference measured in the same run:
// ICU's NFC normalizer and character break iterator, and LuaJIT's string.lower/string.upper.
// Compare the items pairwise (ours / reference); the absolute figures depend on the machine.
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/bytestream.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <chrono>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include "grapheme.hpp"
#include "normalize.hpp"
#include "unicode_functions.hpp"

namespace {

// Appends whole copies of piece until size is reached, so the result can exceed size by less than
// one piece. piece must not be empty, or the loop never ends.
std::string repeat_to(const std::string& piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

const std::string& ascii_text() {
  // 1 MiB of ASCII text, which is its own NFC form.
  static const std::string s = repeat_to(
      "The quick brown fox jumps over the lazy dog; 0123456789 (ASCII text, already NFC).\n",
      1 << 20);
  return s;
}

// Already in NFC: Latin with precomposed accents, Greek, Cyrillic, Han, kana, Hangul syllables,
// Arabic, Devanagari and emoji.
const std::string& mixed_text() {
  static const std::string s = repeat_to(
      "Voilà un café très élégant à Zürich. Ελληνικά κείμενα με τόνους. "
      "Русский текст с буквами ё и й. 中文文本和标点符号。日本語のテキスト、ひらがなとカタカナ。"
      "한국어 문장입니다. النص العربي هنا. हिन्दी पाठ यहाँ है। 👍🏽 👨‍👩‍👧 "
      "🇫🇷\n",
      1 << 20);
  return s;
}

// The same text decomposed (NFD): every accent becomes a mark that must compose again.
const std::string& decomposed_text() {
  // Built once, on first use, from mixed_text through ICU's NFD normalizer; the StringByteSink
  // appends to out.
  static const std::string s = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    const std::string& in = mixed_text();
    icu::Normalizer2::getNFDInstance(status)->normalizeUTF8(
        0, icu::StringPiece(in.data(), static_cast<int32_t>(in.size())), sink, nullptr, status);
    return out;
  }();
  return s;
}

// One Lua state with a function value at index 1; each call pushes the function and a string.
struct LuaCaller {
  // Created in the member initializer, before either constructor body runs.
  lua_State* L = luaL_newstate();
  // Leaves fn at stack index 1, where call and call_interned expect it.
  LuaCaller(lua_CFunction fn) {
    luaL_openlibs(L);
    lua_pushcfunction(L, fn);
  }
  // Fetches library.field, then removes the library table so that the function sits at index 1.
  LuaCaller(const char* library, const char* field) {
    luaL_openlibs(L);
    lua_getglobal(L, library);
    lua_getfield(L, -1, field);
    lua_remove(L, -2);
  }
  // Closing the state also frees every string kept by intern.
  ~LuaCaller() { lua_close(L); }
  // Pushes a copy of the function and a new copy of s, so building the string is timed along with
  // the call. settop(1) drops the result and keeps the function.
  void call(const std::string& s) {
    lua_pushvalue(L, 1);
    lua_pushlstring(L, s.data(), s.size());
    lua_call(L, 1, 1);
    lua_settop(L, 1);
  }
  // The string is made once; only the call is measured.
  void call_interned(int ref) {
    lua_pushvalue(L, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_call(L, 1, 1);
    lua_settop(L, 1);
  }
  // Pops the string into the registry and returns its reference for call_interned.
  int intern(const std::string& s) {
    lua_pushlstring(L, s.data(), s.size());
    return luaL_ref(L, LUA_REGISTRYINDEX);
  }
};

void run_lua(benchmark::State& state, LuaCaller& lua, const std::string& text) {
  const int ref = lua.intern(text);
  for (auto _ : state) lua.call_interned(ref);
  // Counts text.size() bytes for each iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// --- normalize_nfc of text already in NFC ---

void NfcAscii_Ours(benchmark::State& state) {
  LuaCaller lua(lua_utf8::utf8_normalize_nfc);
  run_lua(state, lua, ascii_text());
}
void NfcAscii_Memchr(benchmark::State& state) {
  // Reference: one scan of the bytes (the floor of any check).
  const std::string& s = ascii_text();
  // Byte 0xFF never occurs in ASCII text, so memchr scans the whole string.
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(s.data(), 0xFF, s.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void NfcMixed_Ours(benchmark::State& state) {
  LuaCaller lua(lua_utf8::utf8_normalize_nfc);
  run_lua(state, lua, mixed_text());
}
// Reference: ICU's NFC normalizer over the same text.
void run_icu_normalize(benchmark::State& state, const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  for (auto _ : state) {
    // A new output string each iteration, with a size hint, so writing ICU's output is timed as
    // well.
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
    nfc->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr,
                       status);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void NfcMixed_IcuNormalize(benchmark::State& state) { run_icu_normalize(state, mixed_text()); }
// Times only ICU's check, which builds no output.
void NfcMixed_IcuIsNormalized(benchmark::State& state) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const std::string& s = mixed_text();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        nfc->isNormalizedUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), status));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

// Both in one run: the NFC text through normalize_nfc from Lua (which hands back the input when
// it is already NFC) against ICU's check of the same UTF-8 text; the counter is the ratio.
void NfcMixed_OursVsIcuIsNormalized(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // Only our time is reported through SetIterationTime; ICU's check runs in the same iteration and
  // feeds the ratio. Registered with UseManualTime.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const std::string& s = mixed_text();
  LuaCaller lua(lua_utf8::utf8_normalize_nfc);
  const int ref = lua.intern(s);
  double ours = 0, icu = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    lua.call_interned(ref);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(
        nfc->isNormalizedUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), status));
    const auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    icu += std::chrono::duration<double>(t2 - t1).count();
    // Gives only the normalize_nfc span to the library as the iteration time.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ratio"] = ours / icu;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void NfcDecomposed_Ours(benchmark::State& state) {
  LuaCaller lua(lua_utf8::utf8_normalize_nfc);
  run_lua(state, lua, decomposed_text());
}
void NfcDecomposed_IcuNormalize(benchmark::State& state) {
  run_icu_normalize(state, decomposed_text());
}

// --- grapheme clusters over mixed text ---

void Graphemes_Ours(benchmark::State& state) {
  const std::string& s = mixed_text();
  for (auto _ : state) {
    std::size_t count = 0;
    // grapheme_cluster_end returns the offset after the cluster that starts at i, so each step
    // counts one cluster. The loop moves forward only while that offset is greater than i.
    for (std::size_t i = 0; i < s.size(); i = lua_utf8::grapheme_cluster_end(s, i)) ++count;
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
void Graphemes_OursFromLua(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushcfunction(L, lua_utf8::utf8_grapheme_indices);
  lua_setglobal(L, "grapheme_indices");
  // The chunk returns a counting function, which stays on top of the stack; each iteration copies
  // it and pops only the count it returns.
  luaL_dostring(L,
                "return function(s) local n = 0 for a, b in grapheme_indices(s) do n = n + 1 "
                "end return n end");
  const std::string& s = mixed_text();
  for (auto _ : state) {
    lua_pushvalue(L, -1);
    lua_pushlstring(L, s.data(), s.size());
    lua_call(L, 1, 1);
    lua_pop(L, 1);
  }
  lua_close(L);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
void Graphemes_IcuBreakIterator(benchmark::State& state) {
  const std::string& s = mixed_text();
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the string's bytes in place; setUText in each iteration rewinds the iterator
  // over it.
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "en", nullptr, 0, &status);
  for (auto _ : state) {
    ubrk_setUText(it, text, &status);
    std::size_t count = 0;
    // ubrk_first gives offset 0; each later boundary ends one cluster until UBRK_DONE.
    for (int32_t b = ubrk_first(it); (b = ubrk_next(it)) != UBRK_DONE;) ++count;
    benchmark::DoNotOptimize(count);
  }
  ubrk_close(it);
  utext_close(text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

// --- lower/upper on ASCII ---

const std::string& ascii_short() {
  static const std::string s = "Hello World, This Is A Short ASCII Line!";
  return s;
}
const std::string& ascii_long() {
  // 64 KiB of mixed-case ASCII.
  static const std::string s = repeat_to("Mixed Case ASCII Text For Lower And Upper. ", 64 << 10);
  return s;
}

// The text comes as a pointer to one of the static strings, passed through BENCHMARK_CAPTURE.
void Lower_Ours(benchmark::State& state, const std::string* s) {
  LuaCaller lua(lua_utf8::utf8_lower);
  run_lua(state, lua, *s);
}
void Lower_LuaJIT(benchmark::State& state, const std::string* s) {
  LuaCaller lua("string", "lower");
  run_lua(state, lua, *s);
}
void Upper_Ours(benchmark::State& state, const std::string* s) {
  LuaCaller lua(lua_utf8::utf8_upper);
  run_lua(state, lua, *s);
}
void Upper_LuaJIT(benchmark::State& state, const std::string* s) {
  LuaCaller lua("string", "upper");
  run_lua(state, lua, *s);
}

}  // namespace

BENCHMARK(NfcAscii_Ours);
BENCHMARK(NfcAscii_Memchr);
BENCHMARK(NfcMixed_Ours);
BENCHMARK(NfcMixed_IcuNormalize);
BENCHMARK(NfcMixed_IcuIsNormalized);
// Manual time makes the reported time our normalize_nfc alone.
BENCHMARK(NfcMixed_OursVsIcuIsNormalized)->UseManualTime();
BENCHMARK(NfcDecomposed_Ours);
BENCHMARK(NfcDecomposed_IcuNormalize);
BENCHMARK(Graphemes_Ours);
BENCHMARK(Graphemes_IcuBreakIterator);
BENCHMARK(Graphemes_OursFromLua);
BENCHMARK_CAPTURE(Lower_Ours, short, &ascii_short());
BENCHMARK_CAPTURE(Lower_LuaJIT, short, &ascii_short());
BENCHMARK_CAPTURE(Lower_Ours, long, &ascii_long());
BENCHMARK_CAPTURE(Lower_LuaJIT, long, &ascii_long());
BENCHMARK_CAPTURE(Upper_Ours, short, &ascii_short());
BENCHMARK_CAPTURE(Upper_LuaJIT, short, &ascii_short());
BENCHMARK_CAPTURE(Upper_Ours, long, &ascii_long());
BENCHMARK_CAPTURE(Upper_LuaJIT, long, &ascii_long());
