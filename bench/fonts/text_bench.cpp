// Text system costs, each as a ratio against a reference timed in the same run:
//   cache hit of a 40-character text     vs  a std::unordered_map<std::string> lookup of it
//                                            (goal: hit < 300 ns)
//   miss with the glyphs in the atlas    vs  HarfBuzz alone shaping the same text (goal: <= 2x)
//   a changed 10,000-word paragraph      vs  HarfBuzz alone shaping the same paragraph
//   prewarm_ascii at one scale           vs  FreeType alone rendering the same glyphs (< 50 ms)
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "fonts/embedded_fonts.hpp"
#include "fonts/text_system_internal.hpp"

namespace ostrafel::fonts {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kText = "Strength: +40 to maximum Life, 12% faster";  // 40 characters

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TextLayoutRequest text_request() {
  return testing::request(kText, GenericFamily::SansSerif, 14, 16);
}

// HarfBuzz alone shaping the text in one call, as a reference.
void shape_alone(hb_buffer_t* buffer, hb_font_t* font, const std::string& text, int pixels) {
  hb_buffer_clear_contents(buffer);
  hb_buffer_add_utf8(buffer, text.data(), int(text.size()), 0, int(text.size()));
  hb_buffer_guess_segment_properties(buffer);
  hb_font_set_scale(font, pixels * 64, pixels * 64);
  hb_shape(font, buffer, nullptr, 0);
  benchmark::DoNotOptimize(hb_buffer_get_glyph_positions(buffer, nullptr));
}

// Per-iteration figures of a subject and its reference timed by hand.
void report_ms(benchmark::State& state, double subject_s, double reference_s) {
  state.counters["subject_ms"] = subject_s / double(state.iterations()) * 1e3;
  state.counters["reference_ms"] = reference_s / double(state.iterations()) * 1e3;
  state.counters["ratio"] = subject_s / reference_s;
}

// Times `subject` and `reference` in alternating batches so both see the same machine state.
template <class S, class R>
void compare(benchmark::State& state, S&& subject, R&& reference, int batch) {
  double subject_s = 0, reference_s = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    for (int i = 0; i < batch; ++i) subject();
    const double s = seconds_since(t);
    t = Clock::now();
    for (int i = 0; i < batch; ++i) reference();
    reference_s += seconds_since(t);
    subject_s += s;
    n += batch;
    state.SetIterationTime(s);  // the batch; per-call figures are in the counters
  }
  state.counters["subject_ns"] = subject_s / double(n) * 1e9;
  state.counters["reference_ns"] = reference_s / double(n) * 1e9;
  state.counters["ratio"] = subject_s / reference_s;
}

void BM_CacheHit(benchmark::State& state) {
  TextSystem text(testing::embedded_fonts(), testing::generic_families());
  const TextLayoutRequest request = text_request();
  text.layout(request, 1.5f);
  std::unordered_map<std::string, int> map{{kText, 1}, {"other", 2}};
  compare(
      state, [&] { benchmark::DoNotOptimize(text.layout(request, 1.5f)); },
      [&] {
        // The caller's copy of the text is part of both sides.
        std::string key = kText;
        benchmark::DoNotOptimize(map.find(key));
      },
      1000);
}
BENCHMARK(BM_CacheHit)->UseManualTime();

void BM_MissWithGlyphsInAtlas(benchmark::State& state) {
  TextSystem text(testing::embedded_fonts(), testing::generic_families());
  const TextLayoutRequest request = text_request();
  text.layout(request, 1.5f);
  TextSystem::Impl& m = text.internals();
  hb_font_t* font = m.collection.face(1).hb;
  hb_buffer_t* buffer = hb_buffer_create();
  compare(
      state,
      [&] {
        text.sweep();
        text.sweep();  // forget the layout, keep the glyphs
        benchmark::DoNotOptimize(text.layout(request, 1.5f));
      },
      [&] { shape_alone(buffer, font, kText, 21); }, 200);
  hb_buffer_destroy(buffer);
}
BENCHMARK(BM_MissWithGlyphsInAtlas)->UseManualTime();

// Paragraphs of words drawn from a fixed vocabulary with a Zipf-like spread, as prose and tooltips
// repeat their words: capitals after a full stop, commas, now and then a number.
class ParagraphMaker {
 public:
  ParagraphMaker() {
    static const char* const kSyllables[] = {
        "ar",  "be",  "con", "de", "el", "fa",   "gi", "ho", "in", "ka", "li", "mo", "ne",  "or",
        "pe",  "qua", "ri",  "st", "ta", "un",   "ve", "wa", "xi", "yo", "ze", "th", "ing", "er",
        "ion", "al",  "ou",  "sh", "ch", "ight", "ed", "es", "an", "re", "at", "en"};
    std::mt19937 rng(7);
    for (int i = 0; i < kVocabulary; ++i) {
      std::string word;
      const int syllables = 1 + int(rng() % 4);
      for (int k = 0; k < syllables; ++k) word += kSyllables[rng() % std::size(kSyllables)];
      words_.push_back(std::move(word));
    }
  }
  std::string make(int word_count) {
    std::string text;
    bool capital = true;
    for (int i = 0; i < word_count; ++i) {
      if (i > 0) text += ' ';
      if (rng_() % 40 == 0) {
        text += '+' + std::to_string(rng_() % 200) + (rng_() % 2 ? "%" : "");
        continue;
      }
      // Rank r is drawn with probability about 1/r.
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
      const auto rank = std::size_t(std::exp(u * std::log(double(kVocabulary)))) - 1;
      std::string word = words_[std::min(rank, words_.size() - 1)];
      if (capital) word[0] = char(word[0] - 'a' + 'A');
      text += word;
      capital = false;
      const unsigned mark = rng_() % 16;
      if (mark == 0) {
        text += '.';
        capital = true;
      } else if (mark == 1) {
        text += ',';
      }
    }
    return text;
  }

 private:
  static constexpr int kVocabulary = 5000;
  std::vector<std::string> words_;
  std::mt19937 rng_{11};
};

// One layout of a paragraph that is new every frame (so never a layout cache hit), against
// HarfBuzz shaping the same paragraph in one call.
void BM_ChangedParagraph(benchmark::State& state) {
  TextSystem text(testing::embedded_fonts(), testing::generic_families());
  TextSystem::Impl& m = text.internals();
  hb_font_t* font = m.collection.face(1).hb;
  hb_buffer_t* buffer = hb_buffer_create();
  ParagraphMaker maker;
  TextLayoutRequest request = testing::request("", GenericFamily::SansSerif, 14, 16);
  // Earlier frames drew earlier paragraphs of the same vocabulary.
  for (int i = 0; i < 20; ++i) {
    request.segments[0].text = maker.make(10000);
    text.layout(request, 1.0f);
    text.sweep();
  }
  double subject_s = 0, reference_s = 0;
  const std::uint64_t misses = m.engine.word_cache().misses();
  for (auto _ : state) {
    request.segments[0].text = maker.make(10000);
    text.sweep();
    text.sweep();
    auto t = Clock::now();
    benchmark::DoNotOptimize(text.layout(request, 1.0f));
    const double s = seconds_since(t);
    t = Clock::now();
    shape_alone(buffer, font, request.segments[0].text, 14);
    reference_s += seconds_since(t);
    subject_s += s;
    state.SetIterationTime(s);
  }
  report_ms(state, subject_s, reference_s);
  state.counters["shaped_words"] =
      double(m.engine.word_cache().misses() - misses) / double(state.iterations());
  state.counters["word_cache_mib"] = double(m.engine.word_cache().memory_bytes()) / (1 << 20);
  hb_buffer_destroy(buffer);
}
BENCHMARK(BM_ChangedParagraph)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PrewarmAscii(benchmark::State& state) {
  const EmbeddedFonts fonts = testing::embedded_fonts();
  FT_Library library;
  FT_Init_FreeType(&library);
  FT_Face faces[3];
  for (int i = 0; i < 3; ++i)
    FT_New_Memory_Face(library, fonts[std::size_t(i)].data.data(),
                       FT_Long(fonts[std::size_t(i)].data.size()), 0, &faces[i]);
  double subject_s = 0, reference_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto text = std::make_unique<TextSystem>(fonts, testing::generic_families());
    state.ResumeTiming();
    auto t = Clock::now();
    text->prewarm_ascii(16.0f, 1.5f);
    const double s = seconds_since(t);
    t = Clock::now();
    for (FT_Face face : faces) {
      FT_Set_Char_Size(face, 0, 24 * 64, 72, 72);
      for (int bin = 0; bin < 4; ++bin)
        for (char c = 32; c <= 126; ++c) {
          FT_Load_Glyph(face, FT_Get_Char_Index(face, FT_ULong(c)), FT_LOAD_TARGET_LIGHT);
          FT_Outline_Translate(&face->glyph->outline, bin * 16, 0);
          FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
        }
    }
    reference_s += seconds_since(t);
    subject_s += s;
    state.SetIterationTime(s);
    state.PauseTiming();
    text.reset();
    state.ResumeTiming();
  }
  report_ms(state, subject_s, reference_s);
  for (FT_Face face : faces) FT_Done_Face(face);
  FT_Done_FreeType(library);
}
BENCHMARK(BM_PrewarmAscii)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrafel::fonts
