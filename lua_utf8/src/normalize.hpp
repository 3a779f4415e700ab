// Normalization Form C (canonical decomposition, canonical ordering, canonical composition with
// Hangul) over text that is already known to be well-formed UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lua_utf8 {

// Whether text is in NFC: the quick check decides most text in one pass; only a Maybe answer
// normalizes, segment by segment, and stops at the first segment that changes.
bool is_nfc(std::string_view text);

// For bytes that may be ill-formed: nothing when they are not well-formed UTF-8, else whether
// they are in NFC. Checks both in one pass.
std::optional<bool> utf8_is_nfc(std::string_view bytes);

// For bytes that may be ill-formed: nothing when they are not well-formed UTF-8; otherwise
// whether they already were in NFC and, when not, their NFC form. One quick check serves both.
struct NfcResult {
  bool unchanged;
  std::string nfc;  // empty when unchanged
};
std::optional<NfcResult> utf8_to_nfc(std::string_view bytes);

// The NFC form of text. The part before the first character that the quick check questions is
// copied unchanged.
std::string to_nfc(std::string_view text);

}  // namespace lua_utf8
