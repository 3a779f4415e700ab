// Replacement strings of gsub: "%0" for the whole match, "%1" to "%9" for captures, "%%".
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lua_pattern/matching.hpp"

namespace lua_utf8::pattern {

struct TemplatePiece {
  enum Kind : std::uint8_t { LiteralText, WholeMatch, CaptureRef } kind;
  std::string text;         // LiteralText
  std::uint8_t number = 0;  // CaptureRef, 1 to 9
};
using ReplacementTemplate = std::vector<TemplatePiece>;

// The template of a well-formed UTF-8 replacement string, for a pattern of capture_count
// captures; the message of the failure otherwise.
std::expected<ReplacementTemplate, std::string> parse_replacement(std::string_view text,
                                                                  std::uint64_t capture_count);
void expand_replacement(const ReplacementTemplate& tpl, std::string_view subject,
                        const MatchResult& match, std::string& out);

}  // namespace lua_utf8::pattern
