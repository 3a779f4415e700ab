// Read-only data linked into the program: fonts (and later the icon and the shader).
// The spans point into the executable image; nothing is copied at run time.
#pragma once
#include <cstdint>
#include <span>

namespace ostrafel::resources {

using Bytes = std::span<const std::uint8_t>;

// The six embedded fonts. Fontin is not available here, so EB Garamond 12 stands in for
// "Fontin" (regular, italic) and "Fontin SmallCaps" (its small-caps cut).
Bytes font_vera_sans_mono();
Bytes font_liberation_sans();
Bytes font_liberation_sans_bold();
Bytes font_fontin_regular();
Bytes font_fontin_italic();
Bytes font_fontin_smallcaps();

// The 256x256 window icon as PNG (drawn by icon_make.py).
Bytes icon_png();

}  // namespace ostrafel::resources
