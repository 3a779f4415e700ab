#include "fonts/layout.hpp"

#include <hb.h>

#include <algorithm>
#include <cmath>

namespace ostrafel::fonts {

namespace {

// Characters that belong to the one before them; they stay in its face when it has them, so a
// base letter and its marks shape together.
bool joins_previous(std::uint32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200C ||
         c == 0x200D || (c >= 0xE0100 && c <= 0xE01EF);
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

float sanitize_pixels(float v) {
  if (!(v > 0.0f)) return 0.0f;  // also NaN
  return std::min(v, kMaxFontPixels);
}

// Text beyond this many bytes is not laid out: HarfBuzz counts in int, our offsets in u32.
constexpr std::size_t kMaxTextBytes = std::size_t(1) << 30;

}  // namespace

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
  lines.clear();
  width = 0.0f;
  text_length = 0;
}

LayoutEngine::LayoutEngine(FontCollection& fonts) : fonts_(fonts), buffer_(hb_buffer_create()) {}

LayoutEngine::~LayoutEngine() { hb_buffer_destroy(buffer_); }

void LayoutEngine::shape(const std::vector<TextSegment>& segments, const LayoutStyle& style,
                         float scale, ShapedText& out) {
  out.clear();
  line_first_run_.clear();
  text_.clear();
  pieces_.clear();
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
  if (chain.empty()) return;  // no fonts registered at all

  std::size_t line_start = 0;
  float top = 0.0f;
  for (std::size_t i = 0; i < text_.size();) {
    const std::size_t brk = line_break_at(text_, i);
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
  if (!style.alignment) return;
  const float factor = *style.alignment == TextAlignment::Center ? 0.5f
                       : *style.alignment == TextAlignment::End  ? 1.0f
                                                                 : 0.0f;
  for (std::size_t l = 0; l < out.lines.size(); ++l) {
    LayoutLine& line = out.lines[l];
    const float offset = (out.width - line.width) * factor;
    line.x = offset;
    for (LayoutCluster& c : line.clusters) c.x += offset;
    const std::size_t run_end = l + 1 < out.lines.size() ? line_first_run_[l + 1] : out.runs.size();
    for (std::size_t r = line_first_run_[l]; r < run_end; ++r)
      for (std::uint32_t g = out.runs[r].glyph_begin; g < out.runs[r].glyph_end; ++g)
        out.glyphs[g].x += offset;
  }
}

void LayoutEngine::shape_line(std::uint32_t start, std::uint32_t end,
                              const std::vector<FaceChoice>& chain, float size, float line_height,
                              float top, ShapedText& out) {
  LayoutLine& line = out.lines.emplace_back();
  line.text_start = start;
  line.text_end = end;
  line.top = top;
  line.height = line_height;
  line.clusters.reserve(end - start);
  const std::size_t first_glyph = out.glyphs.size();
  const std::size_t first_run = out.runs.size();
  line_first_run_.push_back(std::uint32_t(first_run));

  std::size_t piece = 0;
  while (piece + 1 < pieces_.size() && pieces_[piece + 1].start <= start) ++piece;
  int run_choice = -1;
  std::uint32_t run_color = 0;
  std::uint32_t run_start = start;
  float pen = 0.0f;
  for (std::size_t i = start; i < end;) {
    const std::size_t char_start = i;
    while (piece + 1 < pieces_.size() && pieces_[piece + 1].start <= char_start) ++piece;
    const std::uint32_t c = next_codepoint(std::string_view(text_).substr(0, end), i);
    int choice = -1;
    if (run_choice >= 0 && joins_previous(c) &&
        fonts_.face(chain[std::size_t(run_choice)].face).has_char(c)) {
      choice = run_choice;
    } else {
      for (std::size_t k = 0; k < chain.size(); ++k) {
        if (fonts_.face(chain[k].face).has_char(c)) {
          choice = int(k);
          break;
        }
      }
      // Nothing has it: the first face shows its missing-glyph box, unless a run is open.
      if (choice < 0) choice = run_choice >= 0 ? run_choice : 0;
    }
    const std::uint32_t color = pieces_[piece].color;
    if (run_choice >= 0 && (choice != run_choice || color != run_color)) {
      shape_run(run_start, std::uint32_t(char_start), chain[std::size_t(run_choice)], run_color,
                size, pen, out, line);
      run_start = std::uint32_t(char_start);
    }
    run_choice = choice;
    run_color = color;
  }
  if (run_choice >= 0)
    shape_run(run_start, end, chain[std::size_t(run_choice)], run_color, size, pen, out, line);
  line.width = pen;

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
  if (out.runs.size() == first_run) {
    take_metrics(chain.front().face);
  } else {
    std::uint32_t last_face = ~0u;
    for (std::size_t r = first_run; r < out.runs.size(); ++r) {
      if (out.runs[r].face != last_face) take_metrics(out.runs[r].face);
      last_face = out.runs[r].face;
    }
  }
  line.baseline = top + (line_height - (ascent + descent)) * 0.5f + ascent;
  for (std::size_t g = first_glyph; g < out.glyphs.size(); ++g) out.glyphs[g].y += line.baseline;
}

void LayoutEngine::shape_run(std::uint32_t start, std::uint32_t end, const FaceChoice& choice,
                             std::uint32_t color, float size, float& pen, ShapedText& out,
                             LayoutLine& line) {
  FontFace& face = fonts_.face(choice.face);
  hb_buffer_clear_contents(buffer_);
  hb_buffer_add_utf8(buffer_, text_.data(), int(text_.size()), start, int(end - start));
  hb_buffer_guess_segment_properties(buffer_);
  const int s = int(std::lround(size * 64.0f));
  hb_font_set_scale(face.hb, s, s);
  hb_shape(face.hb, buffer_, nullptr, 0);

  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer_, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer_, &count);

  ShapedRun run;
  run.face = choice.face;
  run.skew = choice.skew;
  run.size = size;
  run.color = color;
  run.glyph_begin = std::uint32_t(out.glyphs.size());

  // Forward runs list their clusters in text order, so a cluster ends where the next begins;
  // backward runs need the sorted starts.
  const bool forward = HB_DIRECTION_IS_FORWARD(hb_buffer_get_direction(buffer_));
  if (!forward) {
    cluster_starts_.clear();
    for (unsigned g = 0; g < count; ++g) cluster_starts_.push_back(info[g].cluster);
    std::sort(cluster_starts_.begin(), cluster_starts_.end());
    cluster_starts_.erase(std::unique(cluster_starts_.begin(), cluster_starts_.end()),
                          cluster_starts_.end());
  }
  auto cluster_end = [&](unsigned g) -> std::uint32_t {
    if (forward) {
      for (unsigned k = g + 1; k < count; ++k)
        if (info[k].cluster != info[g].cluster) return info[k].cluster;
      return end;
    }
    auto next = std::upper_bound(cluster_starts_.begin(), cluster_starts_.end(), info[g].cluster);
    return next == cluster_starts_.end() ? end : *next;
  };

  // Positions accumulate in 26.6 integers so that long lines do not drift.
  std::int64_t pen26 = std::int64_t(std::llround(double(pen) * 64.0));
  for (unsigned g = 0; g < count; ++g) {
    const float x = float(pen26 + pos[g].x_offset) / 64.0f;
    const float y = -float(pos[g].y_offset) / 64.0f;
    out.glyphs.push_back(ShapedGlyph{info[g].codepoint, x, y});
    if (g == 0 || info[g].cluster != info[g - 1].cluster) {
      line.clusters.push_back(
          LayoutCluster{info[g].cluster, cluster_end(g), float(pen26) / 64.0f, 0.0f});
    }
    line.clusters.back().advance += float(pos[g].x_advance) / 64.0f;
    pen26 += pos[g].x_advance;
  }
  pen = float(pen26) / 64.0f;
  run.glyph_end = std::uint32_t(out.glyphs.size());
  out.runs.push_back(run);
}

}  // namespace ostrafel::fonts
