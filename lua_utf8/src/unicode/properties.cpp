/*
 * Answers the pattern-class property queries by reading one field of the code point's shared
 * record: flag bits for the four Boolean properties and a cast byte for the general category.
 */
#include "unicode/properties.hpp"

#include "unicode/tables.hpp"

namespace lua_utf8::unicode {

bool is_alphabetic(char32_t c) { return detail::record(c).flags & detail::kAlphabetic; }
bool is_lowercase(char32_t c) { return detail::record(c).flags & detail::kLowercase; }
bool is_uppercase(char32_t c) { return detail::record(c).flags & detail::kUppercase; }
bool is_white_space(char32_t c) { return detail::record(c).flags & detail::kWhiteSpace; }

GeneralCategory general_category(char32_t c) {
  return static_cast<GeneralCategory>(detail::record(c).general_category);
}

}  // namespace lua_utf8::unicode
