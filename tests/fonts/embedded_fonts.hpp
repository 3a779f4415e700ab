// The program's six fonts and generic families, as start-up registers them.
#pragma once
#include "fonts/text_system.hpp"
#include "resources/resources.hpp"

namespace ostrafel::testing {

// Each entry gives a face key, its font bytes, the family name it registers under, its weight and
// its style. Liberation Sans and Fontin each register several faces under one family name, so
// matching by weight and style chooses among them.
inline fonts::EmbeddedFonts embedded_fonts() {
  namespace r = resources;
  return {
      {"bitstream-vera-sans-mono", r::font_vera_sans_mono(), "Bitstream Vera Sans Mono", 400,
       fonts::FontStyle::Normal},
      {"liberation-sans", r::font_liberation_sans(), "Liberation Sans", 400,
       fonts::FontStyle::Normal},
      {"liberation-sans-bold", r::font_liberation_sans_bold(), "Liberation Sans", 700,
       fonts::FontStyle::Normal},
      {"fontin-regular", r::font_fontin_regular(), "Fontin", 400, fonts::FontStyle::Normal},
      {"fontin-italic", r::font_fontin_italic(), "Fontin", 400, fonts::FontStyle::Italic},
      {"fontin-smallcaps", r::font_fontin_smallcaps(), "Fontin SmallCaps", 400,
       fonts::FontStyle::Normal},
  };
}

// Serif lists two families, so its fallback chain starts with Fontin and then Fontin SmallCaps.
inline fonts::GenericFamilies generic_families() {
  return {
      {fonts::GenericFamily::Monospace, {"Bitstream Vera Sans Mono"}},
      {fonts::GenericFamily::SansSerif, {"Liberation Sans"}},
      {fonts::GenericFamily::Serif, {"Fontin", "Fontin SmallCaps"}},
  };
}

inline fonts::TextLayoutRequest request(std::string text,
                                        fonts::FontStack family = fonts::GenericFamily::SansSerif,
                                        float size = 16.0f, float line_height = 20.0f) {
  // Every other field keeps its TextLayoutRequest default, so each test changes only what it
  // tests.
  fonts::TextLayoutRequest r;
  r.family = std::move(family);
  // One segment in opaque white (0xFFFFFFFF).
  r.segments.push_back(fonts::TextSegment{std::move(text), 0xFFFFFFFFu});
  r.font_size = size;
  r.line_height = line_height;
  return r;
}

}  // namespace ostrafel::testing
