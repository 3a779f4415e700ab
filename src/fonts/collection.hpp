// The font collection: the registered font files (FreeType faces for rasterising, HarfBuzz fonts
// for shaping, both over the caller's bytes), their families, the generic families, CSS-like face
// matching and the per-character fallback order.
#pragma once
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "fonts/text_system.hpp"

typedef struct FT_LibraryRec_* FT_Library;
typedef struct FT_FaceRec_* FT_Face;
typedef struct hb_font_t hb_font_t;

namespace ostrafel::fonts {

struct FontFace {
  std::uint32_t id = 0;  // registration index
  std::string key;
  std::string family;
  float weight = 400.0f;
  FontStyle style = FontStyle::Normal;
  FT_Face ft = nullptr;
  hb_font_t* hb = nullptr;
  long ft_char_size = -1;  // the 26.6 size FT_Set_Char_Size was last called with

  // Coverage of the first code points, looked up once: most text never reaches the cmap.
  static constexpr std::uint32_t kCoverageCached = 0x800;
  std::bitset<kCoverageCached> coverage;

  bool has_char(std::uint32_t codepoint) const {
    return codepoint < kCoverageCached ? coverage.test(codepoint) : glyph_for(codepoint) != 0;
  }
  // The nominal glyph of a character, 0 when the font has none.
  std::uint32_t glyph_for(std::uint32_t codepoint) const;
};

// One face of a fallback chain, with the synthetic skew (degrees) it needs for the asked style.
struct FaceChoice {
  std::uint32_t face = 0;
  std::int8_t skew = 0;
};

inline constexpr std::int8_t kSyntheticItalicSkew = 14;

class FontCollection {
 public:
  FontCollection(const EmbeddedFonts& fonts, const GenericFamilies& generics);
  ~FontCollection();
  FontCollection(const FontCollection&) = delete;
  FontCollection& operator=(const FontCollection&) = delete;

  FT_Library library() const { return library_; }
  FontFace& face(std::uint32_t id) { return faces_[id]; }
  const FontFace& face(std::uint32_t id) const { return faces_[id]; }
  std::size_t face_count() const { return faces_.size(); }

  // The best face of one family for weight and style: style first (italic, else the family's
  // normal faces with a synthetic skew), then weight as CSS orders it. -1 when there is no such
  // family (names compare without regard to ASCII case).
  int match_family(std::string_view family, float weight, FontStyle style,
                   std::int8_t* skew = nullptr) const;

  // Faces to try for each character, in order: the best match of every family of the stack
  // (generic ones expanded), then of every other registered family. Never empty while any font is
  // registered. The reference stays valid until the next call.
  const std::vector<FaceChoice>& fallback_chain(const FontStack& stack, float weight,
                                                FontStyle style);

 private:
  struct Family {
    std::string name;
    std::vector<std::uint32_t> faces;
  };
  const Family* find_family(std::string_view name) const;
  void append_family(std::vector<FaceChoice>& chain, std::vector<bool>& seen, const Family& family,
                     float weight, FontStyle style) const;

  FT_Library library_ = nullptr;
  std::vector<FontFace> faces_;
  std::vector<Family> families_;
  std::vector<std::vector<std::string>> generics_;  // by GenericFamily code

  struct ChainEntry {
    FontStack stack;
    float weight;
    FontStyle style;
    std::vector<FaceChoice> chain;
  };
  std::vector<ChainEntry> chains_;  // a handful: one per distinct font setting in use
};

}  // namespace ostrafel::fonts
