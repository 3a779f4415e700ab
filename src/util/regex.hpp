// Line-wise regular-expression rewriting (PCRE2) for small text files the host patches.
#pragma once
#include <string>
#include <string_view>

namespace ostrafel {

// Splits `text` into lines (a line feed ends a line and takes one carriage return before it
// along; a last piece without a line feed counts when it is not empty). In every line where
// `match` finds something, every match of `replace` becomes `replacement`, in which $1, $name
// and ${name} stand for groups of the `replace` match. Each line of the result ends with a line
// feed. A pattern that does not compile is a programming error: fatal "Invalid match regex" or
// "Invalid replace regex".
std::string regex_replace_lines(std::string_view text, std::string_view match,
                                std::string_view replace, std::string_view replacement);

}  // namespace ostrafel
