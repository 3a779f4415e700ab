#include "fonts/layout.hpp"

#include <hb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "util/utf8.hpp"

namespace ostrafel::fonts {

namespace {

// Characters that continue the cluster before them (marks, joiners, variation selectors): the
// cluster takes one face as a whole, so a base letter and its marks shape together.
bool continues_cluster(std::uint32_t c) {
  if (c < 0x0300) return false;
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
      (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
      (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200C || c == 0x200D ||
      (c >= 0xE0100 && c <= 0xE01EF))
    return true;
  switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), c)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK: return true;
    default: return false;
  }
}

// Whether the face has the character, or its canonical decomposition (as HarfBuzz decomposes a
// character the font lacks).
bool face_has_or_decomposes(const FontFace& face, std::uint32_t c, int depth = 0) {
  if (face.has_char(c)) return true;
  hb_codepoint_t a = 0, b = 0;
  if (depth > 4 || !hb_unicode_decompose(hb_unicode_funcs_get_default(), c, &a, &b)) return false;
  return face_has_or_decomposes(face, a, depth + 1) && (b == 0 || face.has_char(b));
}

// Whether the face shows the whole cluster as HarfBuzz's normalisation leaves it: a mark the face
// lacks is fine when it composes with the base into a character the face has (e + U+0301 is
// eacute).
bool face_shows(const FontFace& face, const std::vector<std::uint32_t>& cluster) {
  hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
  hb_codepoint_t base = cluster.front();
  bool base_shown = face_has_or_decomposes(face, base);
  for (std::size_t k = 1; k < cluster.size(); ++k) {
    const std::uint32_t mark = cluster[k];
    hb_codepoint_t composed = 0;
    if (hb_unicode_compose(unicode, base, mark, &composed) && face.has_char(composed)) {
      base = composed;
      base_shown = true;
      continue;
    }
    if (!default_ignorable(mark) && !face_has_or_decomposes(face, mark)) return false;
  }
  return base_shown || default_ignorable(base);
}

// A script that decides a run's shaping; the shared and inherited ones take their neighbours'.
bool decisive_script(hb_script_t script) {
  return script != HB_SCRIPT_COMMON && script != HB_SCRIPT_INHERITED &&
         script != HB_SCRIPT_UNKNOWN && script != HB_SCRIPT_INVALID;
}

// The script a character gives a run. HarfBuzz's table gives some default-ignorable characters a
// script of their own (Mongolian for U+180E, Hangul for its fillers), but whatever the run's
// script it hides U+180E and kerns across it, and draws the fillers as boxes, so they take the
// script of the text around them.
hb_script_t script_of(std::uint32_t c) {
  if (c < 0x80)
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? HB_SCRIPT_LATIN : HB_SCRIPT_COMMON;
  if (default_ignorable(c)) return HB_SCRIPT_COMMON;
  return hb_unicode_script(hb_unicode_funcs_get_default(), c);
}

// The byte length of a mandatory line break at text[i], 0 when there is none there.
std::size_t line_break_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == 0x0B || c == 0x0C) return 1;
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto d = static_cast<unsigned char>(text[i + 2]);
    if (d == 0xA8 || d == 0xA9) return 3;
  }
  return 0;
}

// Whether any of the eight bytes at p is one a line break starts with: 0x0D or below, 0xC2 (U+0085)
// or 0xE2 (U+2028, U+2029). Exact: each test finds whether any byte is below 0x0E or zero.
bool may_start_line_break(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto any_below = [&](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  return (any_below(v, 0x0E) | any_below(v ^ (kOnes * 0xC2), 1) |
          any_below(v ^ (kOnes * 0xE2), 1)) != 0;
}

float sanitize_pixels(float v) {
  if (!(v > 0.0f)) return 0.0f;  // also NaN
  return std::min(v, kMaxFontPixels);
}

// Text beyond this many bytes is not laid out: HarfBuzz counts in int, our offsets in u32.
constexpr std::size_t kMaxTextBytes = std::size_t(1) << 30;

// More characters HarfBuzz hides in a row than this are a run of their own, and nothing kerns
// across them. Where GPOS does not kern a run's script (in Liberation Sans all but Latin, Greek,
// Cyrillic and Hebrew, and text of no script), HarfBuzz 6.0 kerns through the face's old kern
// table, which from each character looks past every hidden one after it: quadratic in a stretch
// of them. Real text has a few in a row (an emoji tag sequence six), so only runs of hidden
// characters alone, shaped as Latin, have many more than this in a row, and in any other run the
// table's look costs each character at most about this many steps.
constexpr std::uint32_t kMostHiddenInRow = 64;

}  // namespace

bool default_ignorable(std::uint32_t c) {
  if (c < 0x00AD) return false;
  return c == 0x00AD || c == 0x034F || c == 0x061C || (c >= 0x115F && c <= 0x1160) ||
         (c >= 0x17B4 && c <= 0x17B5) || (c >= 0x180B && c <= 0x180F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) ||
         c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFF8) ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0000 && c <= 0xE0FFF);
}

std::uint32_t next_codepoint(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) {
    return std::uint32_t(static_cast<unsigned char>(text[i + k]) & 0x3F);
  };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    const std::uint32_t c = (std::uint32_t(b0 & 0x1F) << 6) | byte(1);
    i += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const std::uint32_t c = (std::uint32_t(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      i += 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const std::uint32_t c =
        (std::uint32_t(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      i += 4;
      return c;
    }
  }
  i += 1;
  return 0xFFFD;
}

void ShapedText::clear() {
  glyphs.clear();
  runs.clear();
  for (LayoutLine& line : lines) keep_spare(spare_clusters, std::move(line.clusters));
  lines.clear();
  width = 0.0f;
  text_length = 0;
}

LayoutEngine::LayoutEngine(FontCollection& fonts) : fonts_(fonts), buffer_(hb_buffer_create()) {}

LayoutEngine::~LayoutEngine() { hb_buffer_destroy(buffer_); }

bool LayoutEngine::shape(const std::vector<TextSegment>& segments, const LayoutStyle& style,
                         float scale, ShapedText& out, GlyphPlacer* placer) {
  out.clear();
  line_first_run_.clear();
  text_.clear();
  pieces_.clear();
  piece_hint_ = 0;
  color_span_ = 0;
  for (const TextSegment& segment : segments) {
    if (text_.size() + segment.text.size() > kMaxTextBytes) break;
    pieces_.push_back(Piece{std::uint32_t(text_.size()), segment.color});
    text_ += segment.text;
  }
  if (pieces_.empty()) pieces_.push_back(Piece{0, 0xFFFFFFFFu});
  out.text_length = std::uint32_t(text_.size());

  const float size = sanitize_pixels(style.font_size * scale);
  float line_height = style.line_height * scale;
  if (!std::isfinite(line_height)) line_height = 0.0f;
  static const FontStack kNoFamily;
  const std::vector<FaceChoice>& chain =
      fonts_.fallback_chain(style.family ? *style.family : kNoFamily, style.weight, style.style);
  if (chain.empty()) return false;  // no fonts registered at all
  const float factor = !style.alignment                            ? 0.0f
                       : *style.alignment == TextAlignment::Center ? 0.5f
                       : *style.alignment == TextAlignment::End    ? 1.0f
                                                                   : 0.0f;
  // Lines that alignment may move are placed after all are shaped.
  placer_ = factor == 0.0f ? placer : nullptr;
  placer_scale_ = scale;

  std::size_t line_start = 0;
  float top = 0.0f;
  for (std::size_t i = 0; i < text_.size();) {
    // Eight bytes at a time past those with no byte that can start a line break.
    while (i + 8 <= text_.size() && !may_start_line_break(text_.data() + i)) i += 8;
    if (i == text_.size()) break;
    // Only these bytes start a line break.
    const auto byte = static_cast<unsigned char>(text_[i]);
    const std::size_t brk =
        byte <= 0x0D || byte == 0xC2 || byte == 0xE2 ? line_break_at(text_, i) : 0;
    if (brk == 0) {
      ++i;
      continue;
    }
    shape_line(std::uint32_t(line_start), std::uint32_t(i), chain, size, line_height, top, out);
    top += line_height;
    i += brk;
    line_start = i;
  }
  shape_line(std::uint32_t(line_start), std::uint32_t(text_.size()), chain, size, line_height, top,
             out);

  for (const LayoutLine& line : out.lines) out.width = std::max(out.width, line.width);
  const bool placed = placer_ != nullptr;
  placer_ = nullptr;
  if (!style.alignment) return placed;
  for (std::size_t l = 0; l < out.lines.size(); ++l) {
    LayoutLine& line = out.lines[l];
    const float offset = (out.width - line.width) * factor;
    line.x = offset;
    if (offset == 0.0f) continue;
    for (LayoutCluster& c : line.clusters) c.x += offset;
    const std::size_t run_end = l + 1 < out.lines.size() ? line_first_run_[l + 1] : out.runs.size();
    for (std::size_t r = line_first_run_[l]; r < run_end; ++r)
      for (std::uint32_t g = out.runs[r].glyph_begin; g < out.runs[r].glyph_end; ++g)
        out.glyphs[g].x += offset;
  }
  return placed;
}

void LayoutEngine::shape_line(std::uint32_t start, std::uint32_t end,
                              const std::vector<FaceChoice>& chain, float size, float line_height,
                              float top, ShapedText& out) {
  LayoutLine& line = out.lines.emplace_back();
  line.text_start = start;
  line.text_end = end;
  line.top = top;
  line.height = line_height;
  line.clusters = take_spare(out.spare_clusters, end - start);
  line_first_run_.push_back(std::uint32_t(out.runs.size()));
  line_runs_.clear();

  const std::string_view line_text = std::string_view(text_).substr(0, end);
  int run_choice = -1;
  hb_script_t run_script = HB_SCRIPT_INVALID;  // none decided yet
  std::uint32_t run_start = start;
  // Where the hidden characters since the last visible cluster start: a cut falls before them.
  constexpr std::uint32_t kNoHidden = ~0u;
  std::uint32_t hidden_from = kNoHidden;
  // Hidden characters in a row up to here, those at the end of the last visible cluster included.
  std::uint32_t hidden_in_row = 0;
  // Hidden characters [from, to) as a run of their own in the chain's face `choice`, the open run
  // ending before them. They are shaped as Latin, which changes none of their glyphs: every
  // embedded face kerns Latin through GPOS or not at all, never through the old kern table.
  auto hidden_alone = [&](std::uint32_t from, std::uint32_t to, int choice) {
    if (run_choice >= 0)
      line_runs_.push_back(LineRun{run_start, from, run_choice, std::uint32_t(run_script)});
    line_runs_.push_back(LineRun{from, to, choice, std::uint32_t(HB_SCRIPT_LATIN)});
  };
  float pen = 0.0f;
  // The face of each ASCII character alone, worked out once per line: most text is ASCII.
  std::array<std::int8_t, 128> ascii_choice;
  ascii_choice.fill(-1);
  for (std::size_t i = start; i < end;) {
    // An ASCII character that no mark follows (marks start at U+0300, lead byte 0xCC) and that the
    // open run's face takes carries on the run, unless too many hidden characters stand before it.
    const auto b = static_cast<unsigned char>(text_[i]);
    if (b < 0x80 && run_choice >= 0 && hidden_in_row <= kMostHiddenInRow &&
        (i + 1 == end || static_cast<unsigned char>(text_[i + 1]) < 0xCC)) {
      if (ascii_choice[b] < 0) {
        cluster_chars_.assign(1, b);
        const int choice = choose_face(chain, -1);
        if (choice < 128 && fonts_.face(chain[std::size_t(choice)].face).has_char(b))
          ascii_choice[b] = std::int8_t(choice);
      }
      const bool letter = (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
      if (ascii_choice[b] == run_choice &&
          (!letter || !decisive_script(run_script) || run_script == HB_SCRIPT_LATIN)) {
        if (letter) run_script = HB_SCRIPT_LATIN;
        hidden_from = kNoHidden;
        hidden_in_row = 0;
        ++i;
        // While the run is Latin, such characters carry it on with nothing more to decide.
        if (run_script == HB_SCRIPT_LATIN) {
          while (i < end) {
            const auto c = static_cast<unsigned char>(text_[i]);
            if (c >= 0x80 || ascii_choice[c] != run_choice ||
                (i + 1 < end && static_cast<unsigned char>(text_[i + 1]) >= 0xCC))
              break;
            ++i;
          }
        }
        continue;
      }
    }
    const std::size_t cluster_start = i;
    std::uint32_t in_row = hidden_in_row;
    auto take = [&](std::uint32_t c) {
      cluster_chars_.push_back(c);
      in_row = default_ignorable(c) ? in_row + 1 : 0;
    };
    cluster_chars_.clear();
    take(next_codepoint(line_text, i));
    // A cluster takes no hidden character past the bound in a row, so that the stretch can be cut.
    while (i < end) {
      std::size_t j = i;
      const std::uint32_t c = next_codepoint(line_text, j);
      if (!continues_cluster(c) || (in_row >= kMostHiddenInRow && default_ignorable(c))) break;
      take(c);
      i = j;
    }
    // HarfBuzz hides a cluster of default-ignorable characters in any face (a face need not have
    // them) and kerns across it, so it never cuts a run: it takes the face and script of the
    // visible text after it (or, at the line's end, before it). HarfBuzz 6.0 draws those its own
    // list leaves out (the Hangul fillers, U+180F, U+1BCA0-U+1BCA3) as boxes of the run's face.
    if (std::all_of(cluster_chars_.begin(), cluster_chars_.end(), default_ignorable)) {
      if (hidden_from == kNoHidden) hidden_from = std::uint32_t(cluster_start);
      hidden_in_row = in_row;
      continue;
    }
    const auto at = hidden_from == kNoHidden ? std::uint32_t(cluster_start) : hidden_from;
    const bool long_stretch = hidden_from != kNoHidden && hidden_in_row > kMostHiddenInRow;
    hidden_from = kNoHidden;
    hidden_in_row = in_row;
    const int choice = choose_face(chain, run_choice);
    const std::uint32_t base = cluster_chars_.front();
    const hb_script_t script = script_of(base);
    if (long_stretch) {
      // Too many to go with the text around them: a run of their own, in the face after them.
      hidden_alone(at, std::uint32_t(cluster_start), choice);
      run_start = std::uint32_t(cluster_start);
      run_script = HB_SCRIPT_INVALID;
    } else if (run_choice >= 0 &&
               (choice != run_choice ||
                (decisive_script(script) && decisive_script(run_script) && script != run_script))) {
      const std::uint32_t cut =
          choice == run_choice
              ? script_cut(run_start, at, fonts_.face(chain[std::size_t(choice)].face),
                           std::uint32_t(run_script), std::uint32_t(script), base)
              : at;
      line_runs_.push_back(LineRun{run_start, cut, run_choice, std::uint32_t(run_script)});
      run_start = cut;
      run_script = HB_SCRIPT_INVALID;
    }
    run_choice = choice;
    if (!decisive_script(run_script) && decisive_script(script)) run_script = script;
  }
  // Hidden characters at the line's end go with the run before them, unless there is none (a line
  // of them alone takes the line's first face, as an empty line does) or they are too many.
  if (hidden_from != kNoHidden && (run_choice < 0 || hidden_in_row > kMostHiddenInRow))
    hidden_alone(hidden_from, end, std::max(run_choice, 0));
  else if (run_choice >= 0)
    line_runs_.push_back(LineRun{run_start, end, run_choice, std::uint32_t(run_script)});

  // Half-leading: the line's content (the tallest ascent and descent of its faces) sits centred in
  // the line height.
  float ascent = 0.0f, descent = 0.0f;
  auto take_metrics = [&](std::uint32_t face) {
    hb_font_t* font = fonts_.face(face).hb;
    const int s = int(std::lround(size * 64.0f));
    hb_font_set_scale(font, s, s);
    hb_font_extents_t ext{};
    hb_font_get_h_extents(font, &ext);
    ascent = std::max(ascent, float(ext.ascender) / 64.0f);
    descent = std::max(descent, float(-ext.descender) / 64.0f);
  };
  if (line_runs_.empty()) {
    take_metrics(chain.front().face);
  } else {
    std::uint32_t last_face = ~0u;
    for (const LineRun& r : line_runs_) {
      const std::uint32_t face = chain[std::size_t(r.choice)].face;
      if (face != last_face) take_metrics(face);
      last_face = face;
    }
  }
  // Known before the runs are shaped, so that each glyph is written once, placed.
  line.baseline = top + (line_height - (ascent + descent)) * 0.5f + ascent;
  for (const LineRun& r : line_runs_)
    shape_run(r.start, r.end, chain[std::size_t(r.choice)], r.script, size, line.baseline, pen, out,
              line);
  line.width = pen;
}

int LayoutEngine::choose_face(const std::vector<FaceChoice>& chain, int run_choice) const {
  const std::uint32_t base = cluster_chars_.front();
  if (cluster_chars_.size() == 1) {
    for (std::size_t k = 0; k < chain.size(); ++k)
      if (fonts_.face(chain[k].face).has_char(base)) return int(k);
  } else {
    for (std::size_t k = 0; k < chain.size(); ++k)
      if (face_shows(fonts_.face(chain[k].face), cluster_chars_)) return int(k);
    // No face shows all of it: the first that has its base.
    for (std::size_t k = 0; k < chain.size(); ++k)
      if (fonts_.face(chain[k].face).has_char(base)) return int(k);
  }
  // Nothing has it: the first face shows its missing-glyph box, unless a run is open.
  return run_choice >= 0 ? run_choice : 0;
}

std::uint32_t LayoutEngine::find_color(std::uint32_t offset) {
  std::size_t p = piece_hint_ < pieces_.size() ? piece_hint_ : 0;
  if (pieces_[p].start > offset) p = 0;
  // The last piece that starts at or before the offset: an empty piece gives way to the next.
  if (p + 1 < pieces_.size() && pieces_[p + 1].start <= offset) {
    const auto later =
        std::upper_bound(pieces_.begin() + std::ptrdiff_t(p) + 1, pieces_.end(), offset,
                         [](std::uint32_t o, const Piece& piece) { return o < piece.start; });
    p = std::size_t(later - pieces_.begin()) - 1;
  }
  piece_hint_ = p;
  color_ = pieces_[p].color;
  color_from_ = pieces_[p].start;
  color_span_ = (p + 1 < pieces_.size() ? pieces_[p + 1].start : ~0u) - color_from_;
  return color_;
}

namespace {

hb_direction_t direction_of(hb_script_t script) {
  const hb_direction_t d = hb_script_get_horizontal_direction(script);
  return d == HB_DIRECTION_INVALID ? HB_DIRECTION_LTR : d;
}

// Scripts whose words shape on their own: no joining or reordering reaches across a space, so
// the only ties between words are the font's own, which cut_before finds.
std::uint64_t word_script_code(hb_script_t script) {
  switch (script) {
    case HB_SCRIPT_INVALID: return 1;
    case HB_SCRIPT_LATIN: return 2;
    case HB_SCRIPT_GREEK: return 3;
    case HB_SCRIPT_CYRILLIC: return 4;
    default: return 0;
  }
}

}  // namespace

void LayoutEngine::shape_piece(std::string_view text, std::uint32_t start, std::uint32_t end,
                               hb_font_t* font, std::uint32_t script, bool context) {
  hb_buffer_clear_contents(buffer_);
  if (context)
    hb_buffer_add_utf8(buffer_, text.data(), int(text.size()), start, int(end - start));
  else
    hb_buffer_add_utf8(buffer_, text.data() + start, int(end - start), 0, int(end - start));
  const auto s = hb_script_t(script);
  hb_buffer_set_script(buffer_, s);
  hb_buffer_set_direction(buffer_, direction_of(s));
  hb_buffer_set_language(buffer_, hb_language_get_default());
  hb_shape(font, buffer_, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer_, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer_, &count);
  const std::uint32_t base = context ? start : 0;
  piece_glyphs_.resize(count);
  for (unsigned g = 0; g < count; ++g)
    piece_glyphs_[g] = CachedGlyph{info[g].codepoint, info[g].cluster - base, pos[g].x_advance,
                                   pos[g].x_offset, pos[g].y_offset};
}

namespace {

// Sets a font to its design units while it lives, so that what is found then holds at every
// size; the run's size comes back after.
class DesignUnits {
 public:
  explicit DesignUnits(hb_font_t* font) : font_(font) {
    hb_font_get_scale(font, &x_, &y_);
    const int upem = int(hb_face_get_upem(hb_font_get_face(font)));
    hb_font_set_scale(font, upem, upem);
  }
  ~DesignUnits() { hb_font_set_scale(font_, x_, y_); }
  DesignUnits(const DesignUnits&) = delete;
  DesignUnits& operator=(const DesignUnits&) = delete;

 private:
  hb_font_t* font_;
  int x_ = 0, y_ = 0;
};

}  // namespace

bool LayoutEngine::shapes_apart(hb_font_t* font, std::uint32_t script, std::string_view probe,
                                std::uint32_t split, std::span<const CachedGlyph> first) {
  shape_piece(probe, split, std::uint32_t(probe.size()), font, script, false);
  probe_glyphs_ = piece_glyphs_;
  shape_piece(probe, 0, std::uint32_t(probe.size()), font, script, false);
  auto same = [](const CachedGlyph& a, const CachedGlyph& b, std::uint32_t shift) {
    return a.id == b.id && a.cluster == b.cluster + shift && a.x_advance == b.x_advance &&
           a.x_offset == b.x_offset && a.y_offset == b.y_offset;
  };
  const std::vector<CachedGlyph>& second = probe_glyphs_;
  bool apart = piece_glyphs_.size() == first.size() + second.size();
  for (std::size_t g = 0; apart && g < first.size(); ++g)
    apart = same(piece_glyphs_[g], first[g], 0);
  for (std::size_t g = 0; apart && g < second.size(); ++g)
    apart = same(piece_glyphs_[first.size() + g], second[g], split);
  return apart;
}

bool LayoutEngine::find_cut(const FontFace& face, std::uint32_t script, std::uint32_t c) {
  // HarfBuzz kerns the space with what follows a character it hides.
  if (c >= FontFace::kCoverageCached || (c >= 0x7F && c <= 0xA0) || continues_cluster(c) ||
      default_ignorable(c))
    return false;
  CutTable* table = nullptr;
  for (CutTable& t : cut_tables_)
    if (t.face == face.id && t.script == script) table = &t;
  if (table) last_cut_ = std::size_t(table - cut_tables_.data());
  if (table && table->known.test(c)) return table->safe.test(c);
  const DesignUnits units(face.hb);
  std::string probe = " ";
  if (!table) {
    shape_piece(probe, 0, 1, face.hb, script, false);
    table = &cut_tables_.emplace_back(CutTable{face.id, script, piece_glyphs_, {}, {}});
    last_cut_ = cut_tables_.size() - 1;
  }
  append_utf8(probe, c);
  const bool safe = shapes_apart(face.hb, script, probe, 1, table->space);
  table->known.set(c);
  table->safe.set(c, safe);
  return safe;
}

bool LayoutEngine::pair_apart(const FontFace& face, std::uint32_t script, std::uint32_t first,
                              std::uint32_t second) {
  if (first == ' ' && second < FontFace::kCoverageCached) return cut_before(face, script, second);
  for (const PairKnown& k : pairs_known_)
    if (k.face == face.id && k.script == script && k.first == first && k.second == second)
      return k.apart;
  const DesignUnits units(face.hb);
  std::string probe;
  append_utf8(probe, first);
  const auto split = std::uint32_t(probe.size());
  append_utf8(probe, second);
  shape_piece(probe, 0, split, face.hb, script, false);
  const std::vector<CachedGlyph> alone = piece_glyphs_;
  const bool apart = shapes_apart(face.hb, script, probe, split, alone);
  const PairKnown known{face.id, script, first, second, apart};
  if (pairs_known_.size() < kPairsKnown)
    pairs_known_.push_back(known);
  else
    pairs_known_[next_pair_known_++ % kPairsKnown] = known;
  return apart;
}

std::uint32_t LayoutEngine::script_cut(std::uint32_t run_start, std::uint32_t at,
                                       const FontFace& face, std::uint32_t from, std::uint32_t to,
                                       std::uint32_t c) {
  // Runs are laid left to right: a character moved into a backward run would show at its far end.
  if (!HB_DIRECTION_IS_FORWARD(direction_of(hb_script_t(from))) ||
      !HB_DIRECTION_IS_FORWARD(direction_of(hb_script_t(to))))
    return at;
  // The character before, past those HarfBuzz hides (which it kerns across).
  std::uint32_t p_start = at, p = 0;
  for (;;) {
    if (p_start <= run_start) return at;
    std::uint32_t b = p_start - 1;
    while (b > run_start && p_start - b < 4 &&
           (static_cast<unsigned char>(text_[b]) & 0xC0) == 0x80)
      --b;
    std::size_t i = b;
    p = next_codepoint(text_, i);
    if (i != p_start) return at;  // not one well-formed character
    p_start = b;
    if (decisive_script(script_of(p))) return at;
    if (!default_ignorable(p)) break;
  }
  if (p_start == run_start || continues_cluster(p)) return at;
  return pair_apart(face, to, p, c) ? at : p_start;
}

void LayoutEngine::shape_run(std::uint32_t start, std::uint32_t end, const FaceChoice& choice,
                             std::uint32_t script, float size, float baseline, float& pen,
                             ShapedText& out, LayoutLine& line) {
  FontFace& face = fonts_.face(choice.face);
  // A run of shared characters alone (digits, punctuation) has no script, as HarfBuzz guesses it.
  const auto run_script =
      decisive_script(hb_script_t(script)) ? hb_script_t(script) : HB_SCRIPT_INVALID;
  const bool forward = HB_DIRECTION_IS_FORWARD(direction_of(run_script));
  const std::uint64_t script_code = word_script_code(run_script);
  const int s = int(std::lround(size * 64.0f));
  hb_font_set_scale(face.hb, s, s);

  ShapedRun run;
  run.face = choice.face;
  run.skew = choice.skew;
  run.size = size;
  run.glyph_begin = std::uint32_t(out.glyphs.size());
  if (placer_)
    placing_ = placer_->rasterizer.prepare_run(face, choice.skew, size, 0xFFFFFFFFu, 0.0f, 0.0f,
                                               placer_scale_);

  // A glyph with no vertical offset sits at the baseline (-0 + baseline is the baseline).
  const bool baseline_in_range = pen_detail::in_range(baseline);
  const std::int32_t baseline_row = baseline_in_range ? pen_row(baseline) : 0;
  // Positions accumulate in 26.6 integers so that long lines do not drift.
  std::int64_t pen26 = std::int64_t(std::llround(double(pen) * 64.0));
  // Appends the glyphs of text_[base, piece_end), their clusters counted from base. Forward runs
  // list their clusters in text order, so a cluster ends where the next begins; backward runs
  // (shaped whole) need the sorted starts.
  auto emit = [&](std::span<const CachedGlyph> glyphs, std::uint32_t base,
                  std::uint32_t piece_end) {
    const std::size_t count = glyphs.size();
    for (std::size_t g = 0; g < count; ++g) {
      const CachedGlyph& glyph = glyphs[g];
      const std::uint32_t cluster = base + glyph.cluster;
      const std::int64_t x_units = pen26 + glyph.x_offset;
      // A cluster's glyphs take the colour of its first character.
      const std::uint32_t color = color_at(cluster);
      if (placer_) {
        // As place_glyph finds the pen from x and y below, with the baseline's row found once and
        // the column from the 64ths themselves.
        PenPosition at;
        bool in_range = true;
        if (glyph.y_offset == 0) {
          in_range = baseline_in_range;
          at.y = baseline_row;
        } else {
          const float y = -float(glyph.y_offset) / 64.0f + baseline;
          in_range = pen_detail::in_range(y);
          if (in_range) at.y = pen_row(y);
        }
        if (in_range && !pen_column_units(x_units, at)) {
          const float x = float(x_units) / 64.0f;
          in_range = pen_detail::in_range(x);
          if (in_range) pen_column(x, at);
        }
        if (in_range) {
          placing_.color = color;
          if (std::optional<GlyphQuad> quad =
                  placer_->rasterizer.place_glyph_at(placing_, placer_->atlas, glyph.id, at))
            placer_->quads.add(*quad);
        }
      } else {
        out.glyphs.push_back(ShapedGlyph{glyph.id, float(x_units) / 64.0f,
                                         -float(glyph.y_offset) / 64.0f + baseline, color});
      }
      if (g == 0 || glyph.cluster != glyphs[g - 1].cluster) {
        // Its end is where the next cluster starts, set when that comes.
        std::uint32_t cluster_end = piece_end;
        if (!forward) {
          auto next = std::upper_bound(cluster_starts_.begin(), cluster_starts_.end(), cluster);
          if (next != cluster_starts_.end()) cluster_end = *next;
        } else if (g > 0) {
          line.clusters.back().end = cluster;
        }
        line.clusters.push_back(LayoutCluster{cluster, cluster_end, float(pen26) / 64.0f, 0.0f});
      }
      line.clusters.back().advance += float(glyph.x_advance) / 64.0f;
      pen26 += glyph.x_advance;
    }
  };

  if (use_word_cache_ && script_code != 0 && face.id < 0x10000) {
    // Words with their trailing spaces, cut only where nothing in the font reaches across. 26.6
    // sizes stay below 2^21 (kMaxFontPixels).
    const std::uint64_t context =
        std::uint64_t(face.id) | (std::uint64_t(s) << 16) | (script_code << 40);
    const std::string_view run_text(text_.data(), end);
    run_words_.clear();
    for (std::uint32_t word_start = start; word_start < end;) {
      std::size_t i = word_start;
      std::uint32_t word_end = end;
      while (i < end) {
        const std::size_t space = run_text.find(' ', i);
        if (space == std::string_view::npos) break;
        i = space;
        while (i < end && text_[i] == ' ') ++i;
        if (i == end) break;
        std::size_t after = i;
        const std::uint32_t c = next_codepoint(run_text, after);
        if (cut_before(face, std::uint32_t(run_script), c)) {
          word_end = std::uint32_t(i);
          break;
        }
      }
      const std::string_view word(text_.data() + word_start, word_end - word_start);
      run_words_.push_back(RunWord{word_start, word_end, WordCache::hash(context, word)});
      word_start = word_end;
    }
    // The lookups wait on memory: each word's slot is asked for twelve words ahead and its entry
    // six ahead.
    constexpr std::size_t kSlotAhead = 12, kEntryAhead = 6;
    for (std::size_t k = 0; k < std::min(kSlotAhead, run_words_.size()); ++k)
      words_.prefetch_slot(run_words_[k].hash);
    for (std::size_t k = 0; k < run_words_.size(); ++k) {
      if (k + kSlotAhead < run_words_.size()) words_.prefetch_slot(run_words_[k + kSlotAhead].hash);
      if (k + kEntryAhead < run_words_.size())
        words_.prefetch_entry(run_words_[k + kEntryAhead].hash);
      const RunWord& w = run_words_[k];
      const std::string_view word(text_.data() + w.start, w.end - w.start);
      std::span<const CachedGlyph> glyphs;
      if (!words_.find(w.hash, context, word, glyphs)) {
        shape_piece(text_, w.start, w.end, face.hb, std::uint32_t(run_script), false);
        words_.insert(context, word, piece_glyphs_);
        glyphs = piece_glyphs_;
      }
      emit(glyphs, w.start, w.end);
    }
  } else {
    shape_piece(text_, start, end, face.hb, std::uint32_t(run_script), true);
    if (!forward) {
      cluster_starts_.clear();
      for (const CachedGlyph& g : piece_glyphs_) cluster_starts_.push_back(start + g.cluster);
      std::sort(cluster_starts_.begin(), cluster_starts_.end());
      cluster_starts_.erase(std::unique(cluster_starts_.begin(), cluster_starts_.end()),
                            cluster_starts_.end());
    }
    emit(piece_glyphs_, start, end);
  }
  pen = float(pen26) / 64.0f;
  run.glyph_end = std::uint32_t(out.glyphs.size());
  out.runs.push_back(run);
}

}  // namespace ostrafel::fonts
