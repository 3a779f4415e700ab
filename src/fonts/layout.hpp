// Our layout engine over HarfBuzz: the request's text split into lines at explicit breaks only,
// each line into runs of one face and one script (faces chosen per cluster, a base character with
// its marks, through the collection's fallback chain), shaped, then aligned within the layout's own
// width. Colours never split a run: each glyph takes the colour of the character it shows (the
// first of its cluster), so a colour change moves nothing. Everything is in physical pixels: sizes
// are the request's logical sizes times the scale.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fonts/collection.hpp"
#include "fonts/text_system.hpp"

typedef struct hb_buffer_t hb_buffer_t;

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

  void clear();
};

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

class LayoutEngine {
 public:
  explicit LayoutEngine(FontCollection& fonts);
  ~LayoutEngine();
  LayoutEngine(const LayoutEngine&) = delete;
  LayoutEngine& operator=(const LayoutEngine&) = delete;

  // Lays the segments out into `out` (cleared first, its capacity kept).
  void shape(const std::vector<TextSegment>& segments, const LayoutStyle& style, float scale,
             ShapedText& out);

 private:
  struct Piece {  // a segment's place in the joined text
    std::uint32_t start;
    std::uint32_t color;
  };
  void shape_line(std::uint32_t start, std::uint32_t end, const std::vector<FaceChoice>& chain,
                  float size, float line_height, float top, ShapedText& out);
  void shape_run(std::uint32_t start, std::uint32_t end, const FaceChoice& choice,
                 std::uint32_t script, float size, float& pen, ShapedText& out, LayoutLine& line);
  // The chain index of the face for the cluster in cluster_chars_.
  int choose_face(const std::vector<FaceChoice>& chain, int run_choice) const;
  // The colour of the text at a byte offset; offsets asked in order are found in constant time.
  std::uint32_t color_at(std::uint32_t offset);

  FontCollection& fonts_;
  hb_buffer_t* buffer_;
  std::string text_;
  std::vector<Piece> pieces_;
  std::size_t piece_hint_ = 0;
  std::vector<std::uint32_t> cluster_chars_;
  std::vector<std::uint32_t> cluster_starts_;
  std::vector<std::uint32_t> line_first_run_;
};

// Decodes one UTF-8 character at text[i] (i < size); malformed bytes read as U+FFFD, one byte
// each. Returns the character and advances i.
std::uint32_t next_codepoint(std::string_view text, std::size_t& i);

}  // namespace ostrafel::fonts
