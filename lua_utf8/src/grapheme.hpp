// Extended grapheme clusters (UAX #29, all rules GB1 to GB999 with GB9a, GB9b, GB9c and GB11)
// over text that is already known to be well-formed UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace lua_utf8 {

// The end offset of the cluster that starts at offset start, reading only text[start..]: the
// text before start is not consulted. start must lie on a character boundary below text.size().
std::size_t grapheme_cluster_end(std::string_view text, std::size_t start);

}  // namespace lua_utf8
