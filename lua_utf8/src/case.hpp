// Simple (one-to-one) case mapping and caseless comparison: no locale, no context, never a
// change in the number of characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lua_utf8 {

enum class CaseMapping : std::uint8_t { Lower, Upper, Title, Fold };

char32_t map_case(CaseMapping mapping, char32_t c);

// Maps every character of text, which must be well-formed UTF-8.
std::string map_case(CaseMapping mapping, std::string_view text);

// The same into out, which has room for capacity bytes: the length of the result, or nothing
// when it does not fit (out is then partly written).
std::optional<std::size_t> map_case_into(CaseMapping mapping, std::string_view text, char* out,
                                         std::size_t capacity);

// -1, 0 or 1: a and b (both well-formed UTF-8) compared character by character after simple
// case folding, by code point value. Reads both in place.
int caseless_compare(std::string_view a, std::string_view b);

}  // namespace lua_utf8
