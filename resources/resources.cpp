/*
 * Exposes data linked into the executable as read-only spans. Each macro use declares a begin and
 * end symbol pair and a static function that wraps them. The public accessors only forward to
 * those functions.
 */
#include "resources/resources.hpp"

// The symbols have C linkage, so their names stay unmangled; end is one past the last byte, which
// makes the span's size end minus begin.
#define OSTRAFEL_RESOURCE(sym)                                        \
  extern "C" const std::uint8_t ostrafel_res_##sym##_begin[];         \
  extern "C" const std::uint8_t ostrafel_res_##sym##_end[];           \
  static ostrafel::resources::Bytes resource_##sym() {                \
    return {ostrafel_res_##sym##_begin, ostrafel_res_##sym##_end};    \
  }

OSTRAFEL_RESOURCE(font_vera_mono)
OSTRAFEL_RESOURCE(font_liberation_sans)
OSTRAFEL_RESOURCE(font_liberation_sans_bold)
OSTRAFEL_RESOURCE(font_fontin_regular)
OSTRAFEL_RESOURCE(font_fontin_italic)
OSTRAFEL_RESOURCE(font_fontin_smallcaps)
OSTRAFEL_RESOURCE(icon_png)

namespace ostrafel::resources {

// This accessor's name differs from its symbol's, font_vera_mono.
Bytes font_vera_sans_mono() { return resource_font_vera_mono(); }
Bytes font_liberation_sans() { return resource_font_liberation_sans(); }
Bytes font_liberation_sans_bold() { return resource_font_liberation_sans_bold(); }
Bytes font_fontin_regular() { return resource_font_fontin_regular(); }
Bytes font_fontin_italic() { return resource_font_fontin_italic(); }
Bytes font_fontin_smallcaps() { return resource_font_fontin_smallcaps(); }
Bytes icon_png() { return resource_icon_png(); }

}  // namespace ostrafel::resources
