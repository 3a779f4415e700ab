/*
 * Rewrites text line by line with PCRE2. Both patterns are compiled once per call, each line is
 * tested against the match pattern, and only matching lines get a global substitution of the
 * replace pattern. A pattern that fails to compile goes to fatal; invalid UTF-8 in a line just
 * fails to match.
 */
#include "util/regex.hpp"

// Must be defined before pcre2.h is included, to select the 8-bit code-unit API.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <vector>

#include "util/error.hpp"

namespace ostrafel {

namespace {

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// Invalid UTF-8 in a line then simply fails to match instead of being an error.
constexpr std::uint32_t kOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;

Code compile(std::string_view pattern, std::string_view fatal_message) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                kOptions, &code, &offset, nullptr);
  // The error code and offset are not reported; fatal does not return.
  if (!c) fatal(fatal_message);
  return Code(c);
}

bool matches(const Code& re, pcre2_match_data* md, std::string_view line) {
  // pcre2_match returns a negative value both for no match and for errors, so both count as no
  // match.
  return pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, md,
                     nullptr) >= 0;
}

// Every match of `re` in `line` replaced; the line unchanged when the substitution fails.
void append_substituted(std::string& out, const Code& re, std::string_view line,
                        std::string_view replacement) {
  // The first guess is the line plus the replacement plus some slack. With OVERFLOW_LENGTH, a
  // buffer that is too small returns NOMEMORY and sets length to the size needed, so the second
  // round fits.
  std::vector<PCRE2_UCHAR> buffer(line.size() + replacement.size() + 64);
  for (int round = 0; round < 2; ++round) {
    PCRE2_SIZE length = buffer.size();
    int rc = pcre2_substitute(re.get(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                              nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                              replacement.size(), buffer.data(), &length);
    if (rc >= 0) {
      out.append(reinterpret_cast<const char*>(buffer.data()), length);
      return;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    buffer.resize(length);  // the length the result needs
  }
  out.append(line);
}

}  // namespace

std::string regex_replace_lines(std::string_view text, std::string_view match,
                                std::string_view replace, std::string_view replacement) {
  Code match_re = compile(match, "Invalid match regex");
  Code replace_re = compile(replace, "Invalid replace regex");
  // Sized from the match pattern and reused for every line.
  std::unique_ptr<pcre2_match_data, MatchDataFree> md(
      pcre2_match_data_create_from_pattern(match_re.get(), nullptr));
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line =
        text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
    // Only a line ended by a line feed loses its carriage return; a final "a\r" with no feed keeps
    // it.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (matches(match_re, md.get(), line)) {
      append_substituted(out, replace_re, line, replacement);
    } else {
      out.append(line);
    }
    // A last line without a feed gains one, e.g. "x" becomes "x\n"; empty text yields empty
    // output.
    out.push_back('\n');
    at = next;
  }
  return out;
}

}  // namespace ostrafel
