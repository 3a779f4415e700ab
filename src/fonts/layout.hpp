// Our layout engine over HarfBuzz: the request's text split into lines at explicit breaks only,
// each line into runs of one face and one script (faces chosen per cluster, a base character with
// its marks, through the collection's fallback chain; characters HarfBuzz hides take the face and
// script of the text after them, but a long stretch of them is a run of its own), shaped, then
// aligned within the layout's own width. Colours never split a run: each glyph takes the colour of
// the character it shows (the first of its cluster), so a colour change moves nothing. Everything
// is in physical pixels: sizes are the request's logical sizes times the scale.
#pragma once
#include <algorithm>
#include <bitset>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fonts/collection.hpp"
#include "fonts/rasterizer.hpp"
#include "fonts/text_system.hpp"
#include "fonts/word_cache.hpp"

typedef struct hb_buffer_t hb_buffer_t;
typedef struct hb_font_t hb_font_t;

namespace ostrafel::fonts {

struct ShapedGlyph {
  std::uint32_t id = 0;
  float x = 0.0f;  // pen position, from the layout's top-left corner, on the line's baseline
  float y = 0.0f;
  std::uint32_t color = 0;
};

struct ShapedRun {
  std::uint32_t face = 0;
  std::int8_t skew = 0;
  float size = 0.0f;              // pixels
  std::uint32_t glyph_begin = 0;  // into ShapedText::glyphs
  std::uint32_t glyph_end = 0;
};

struct ShapedText {
  std::vector<ShapedGlyph> glyphs;
  std::vector<ShapedRun> runs;  // in line order
  std::vector<LayoutLine> lines;
  float width = 0.0f;  // pixels
  std::uint32_t text_length = 0;
  // Buffers the lines' clusters are taken from before new ones are allocated: a long text's are
  // large, and fresh memory costs a page fault per page.
  std::vector<std::vector<LayoutCluster>> spare_clusters;

  void clear();
};

// Large buffers worth keeping for the next layout, at most a few.
inline constexpr std::size_t kSpareBufferBytes = std::size_t(64) << 10;
inline constexpr std::size_t kSpareBuffers = 4;
// A spare buffer of at least `need` elements and not far more, or a new one.
template <class T>
std::vector<T> take_spare(std::vector<std::vector<T>>& spares, std::size_t need) {
  for (std::size_t k = 0; k < spares.size(); ++k) {
    const std::size_t capacity = spares[k].capacity();
    if (capacity >= need && capacity / 4 <= need) {
      std::vector<T> v = std::move(spares[k]);
      spares.erase(spares.begin() + std::ptrdiff_t(k));
      v.clear();
      return v;
    }
  }
  std::vector<T> v;
  v.reserve(need);
  return v;
}
template <class T>
void keep_spare(std::vector<std::vector<T>>& spares, std::vector<T>&& v) {
  if (v.capacity() * sizeof(T) >= kSpareBufferBytes && spares.size() < kSpareBuffers)
    spares.push_back(std::move(v));
}

// What the engine needs of a request; the segments may be one uncoloured piece.
struct LayoutStyle {
  const FontStack* family = nullptr;
  float weight = 400.0f;
  float font_size = 16.0f;    // logical
  float line_height = 16.0f;  // logical, absolute
  FontStyle style = FontStyle::Normal;
  std::optional<TextAlignment> alignment;
};

// Sizes in pixels are kept within this bound so that every conversion to HarfBuzz's and
// FreeType's fixed-point units stays in range.
inline constexpr float kMaxFontPixels = 16384.0f;

// A layout's quads as they are placed, with the bounds of each chunk of them.
class QuadSink {
 public:
  QuadSink(std::vector<GlyphQuad>& quads, std::vector<GlyphBounds>& chunks)
      : quads_(quads), chunks_(chunks) {}
  void add(const GlyphQuad& q) {
    quads_.push_back(q);
    box_.x0 = std::min(box_.x0, q.x0);
    box_.y0 = std::min(box_.y0, q.y0);
    box_.x1 = std::max(box_.x1, q.x1);
    box_.y1 = std::max(box_.y1, q.y1);
    if (++in_chunk_ == kGlyphChunk) {
      chunks_.push_back(box_);
      box_ = kNone;
      in_chunk_ = 0;
    }
  }
  // After the last quad.
  void finish() {
    if (in_chunk_ != 0) chunks_.push_back(box_);
    box_ = kNone;
    in_chunk_ = 0;
  }

 private:
  static constexpr float kInf = std::numeric_limits<float>::infinity();
  static constexpr GlyphBounds kNone{kInf, kInf, -kInf, -kInf};
  std::vector<GlyphQuad>& quads_;
  std::vector<GlyphBounds>& chunks_;
  GlyphBounds box_ = kNone;
  std::size_t in_chunk_ = 0;  // quads added since the last chunk's bounds
};

// Where the engine places each glyph as it shapes it, when nothing after shaping moves the glyphs:
// the quads come in the order and with the rasterising a separate pass over the shaped glyphs
// would give, without that pass.
struct GlyphPlacer {
  Rasterizer& rasterizer;
  GlyphAtlas& atlas;
  QuadSink& quads;
};

class LayoutEngine {
 public:
  explicit LayoutEngine(FontCollection& fonts);
  ~LayoutEngine();
  LayoutEngine(const LayoutEngine&) = delete;
  LayoutEngine& operator=(const LayoutEngine&) = delete;

  // Lays the segments out into `out` (cleared first, its capacity kept). With a placer, and when
  // no alignment moves a line, the glyphs go to the placer's quads instead of out.glyphs (out.runs
  // are then empty ranges); returns whether they did.
  bool shape(const std::vector<TextSegment>& segments, const LayoutStyle& style, float scale,
             ShapedText& out, GlyphPlacer* placer = nullptr);

  // Off: every run is shaped whole (what the word cache must match exactly).
  void set_word_cache(bool on) { use_word_cache_ = on; }
  WordCache& word_cache() { return words_; }

 private:
  struct Piece {  // a segment's place in the joined text
    std::uint32_t start;
    std::uint32_t color;
  };
  void shape_line(std::uint32_t start, std::uint32_t end, const std::vector<FaceChoice>& chain,
                  float size, float line_height, float top, ShapedText& out);
  void shape_run(std::uint32_t start, std::uint32_t end, const FaceChoice& choice,
                 std::uint32_t script, float size, float baseline, float& pen, ShapedText& out,
                 LayoutLine& line);
  // Shapes text[start, end) into piece_glyphs_ (clusters counted from `start`), with the text
  // around it as context when `context` is set.
  void shape_piece(std::string_view text, std::uint32_t start, std::uint32_t end, hb_font_t* font,
                   std::uint32_t script, bool context);
  // Whether a run of the face in the script may be cut after a space before the character: shaping
  // " c" gives what " " and "c" shaped apart give (nothing kerns with or substitutes across the
  // space). Found once per face, script and character, in font units, so for every size.
  bool cut_before(const FontFace& face, std::uint32_t script, std::uint32_t c) {
    // An ASCII character known for the face and script asked last: two bit tests.
    if (c < 0x7F && last_cut_ < cut_tables_.size()) {
      const CutTable& t = cut_tables_[last_cut_];
      if (t.face == face.id && t.script == script && t.known.test(c)) return t.safe.test(c);
    }
    return find_cut(face, script, c);
  }
  bool find_cut(const FontFace& face, std::uint32_t script, std::uint32_t c);
  // Whether the face, in font units, shapes probe as its parts before and after split shaped
  // apart (the first part's glyphs given) would give.
  bool shapes_apart(hb_font_t* font, std::uint32_t script, std::string_view probe,
                    std::uint32_t split, std::span<const CachedGlyph> first);
  // Whether the two characters, in this order, shape in the face and script as they do apart.
  bool pair_apart(const FontFace& face, std::uint32_t script, std::uint32_t first,
                  std::uint32_t second);
  // Where a run of the face is cut for the change of script before text_[at], whose character c
  // is the first of the script `to`: before the shared character standing before it when the two
  // shape together otherwise than apart (a space the face kerns with c), so that they shape in one
  // run; else at `at`.
  std::uint32_t script_cut(std::uint32_t run_start, std::uint32_t at, const FontFace& face,
                           std::uint32_t from, std::uint32_t to, std::uint32_t c);
  // The chain index of the face for the cluster in cluster_chars_.
  int choose_face(const std::vector<FaceChoice>& chain, int run_choice) const;
  // The colour of the text at a byte offset; offsets within the last one's piece cost a compare.
  std::uint32_t color_at(std::uint32_t offset) {
    return offset - color_from_ < color_span_ ? color_ : find_color(offset);
  }
  std::uint32_t find_color(std::uint32_t offset);

  FontCollection& fonts_;
  hb_buffer_t* buffer_;
  std::string text_;
  std::vector<Piece> pieces_;
  std::size_t piece_hint_ = 0;
  std::uint32_t color_ = 0;  // of the piece color_at found last: [color_from_, + color_span_)
  std::uint32_t color_from_ = 0;
  std::uint32_t color_span_ = 0;
  GlyphPlacer* placer_ = nullptr;
  float placer_scale_ = 1.0f;
  RunState placing_;  // the run being placed
  struct LineRun {
    std::uint32_t start;
    std::uint32_t end;
    int choice;
    std::uint32_t script;
  };
  std::vector<LineRun> line_runs_;
  std::vector<std::uint32_t> cluster_chars_;
  std::vector<std::uint32_t> cluster_starts_;
  std::vector<std::uint32_t> line_first_run_;

  struct CutTable {
    std::uint32_t face;
    std::uint32_t script;
    std::vector<CachedGlyph> space;  // " " alone, in font units
    std::bitset<FontFace::kCoverageCached> known;
    std::bitset<FontFace::kCoverageCached> safe;
  };
  bool use_word_cache_ = true;
  WordCache words_;
  std::vector<CutTable> cut_tables_;
  std::size_t last_cut_ = 0;  // the table cut_before used last
  // Pairs pair_apart probed that the cut tables do not hold, the oldest replaced once full.
  struct PairKnown {
    std::uint32_t face;
    std::uint32_t script;
    std::uint32_t first;
    std::uint32_t second;
    bool apart;
  };
  static constexpr std::size_t kPairsKnown = 64;
  std::vector<PairKnown> pairs_known_;
  std::size_t next_pair_known_ = 0;
  std::vector<CachedGlyph> probe_glyphs_;
  std::vector<CachedGlyph> piece_glyphs_;
  struct RunWord {
    std::uint32_t start;
    std::uint32_t end;
    std::uint64_t hash;
  };
  std::vector<RunWord> run_words_;
};

// Unicode's Default_Ignorable_Code_Point: what HarfBuzz hides (whether or not the font has a
// glyph for it) and shapes across, so a face need not have it and kerning reaches over it. HarfBuzz
// 6.0 draws the Hangul fillers (U+115F, U+1160, U+3164, U+FFA0), U+180F and U+1BCA0-U+1BCA3 as
// boxes instead: its own list leaves them out.
bool default_ignorable(std::uint32_t c);

// Decodes one UTF-8 character at text[i] (i < size); malformed bytes read as U+FFFD, one byte
// each. Returns the character and advances i.
std::uint32_t next_codepoint(std::string_view text, std::size_t& i);

}  // namespace ostrafel::fonts
