// Strict UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF), checked and
// made valid the one way the whole program does it: each maximal ill-formed subsequence (a lead
// byte and the continuation bytes that still fit it, or one stray byte) counts once.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrafel {

struct Utf8Fault {
  std::size_t index;   // where the ill-formed sequence starts
  std::size_t length;  // bytes of its maximal subpart (1 to 3); 0 when the text ends inside it
};

// The first ill-formed sequence, or nothing for valid UTF-8.
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !first_utf8_fault(bytes); }

// The bytes with each maximal ill-formed subsequence replaced by U+FFFD (a sequence the end of
// the text cuts short gives one).
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace ostrafel
