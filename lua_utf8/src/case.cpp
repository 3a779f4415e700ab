#include "case.hpp"

#include <array>

#include "unicode/ucd.hpp"
#include "unicode/utf8_text.hpp"

namespace lua_utf8 {

namespace {

namespace u = unicode;

using AsciiTable = std::array<char, 128>;

constexpr AsciiTable ascii_table(CaseMapping mapping) {
    AsciiTable t{};
    for (int c = 0; c < 128; ++c) {
        int m = c;
        if (mapping == CaseMapping::Lower || mapping == CaseMapping::Fold) {
            if (c >= 'A' && c <= 'Z') m = c + 32;
        } else if (c >= 'a' && c <= 'z') {
            m = c - 32;
        }
        t[static_cast<std::size_t>(c)] = static_cast<char>(m);
    }
    return t;
}

constexpr std::array<AsciiTable, 4> kAscii = {
    ascii_table(CaseMapping::Lower), ascii_table(CaseMapping::Upper),
    ascii_table(CaseMapping::Title), ascii_table(CaseMapping::Fold)};

}  // namespace

char32_t map_case(CaseMapping mapping, char32_t c) {
    switch (mapping) {
        case CaseMapping::Lower: return u::simple_lowercase(c);
        case CaseMapping::Upper: return u::simple_uppercase(c);
        case CaseMapping::Title: return u::simple_titlecase(c);
        case CaseMapping::Fold: return u::simple_case_fold(c);
    }
    return c;
}

std::string map_case(CaseMapping mapping, std::string_view text) {
    const AsciiTable& ascii = kAscii[static_cast<std::size_t>(mapping)];
    std::string out;
    // Invariant: the room left is at least the input left plus four bytes, so that ASCII needs no
    // check and one character at most one. A mapping can lengthen a character (U+023A, two bytes,
    // lowers to U+2C65, three bytes); the buffer grows then.
    out.resize(text.size() + 4);
    std::size_t o = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out[o++] = ascii[b];
            ++i;
            continue;
        }
        o += u::encode_scalar(map_case(mapping, u::decode_valid(text, i)), out.data() + o);
        const std::size_t need = o + (text.size() - i) + 4;
        if (out.size() < need) out.resize(need + need / 8);
    }
    out.resize(o);
    return out;
}

std::optional<std::size_t> map_case_into(CaseMapping mapping, std::string_view text, char* out,
                                         std::size_t capacity) {
    const AsciiTable& ascii = kAscii[static_cast<std::size_t>(mapping)];
    std::size_t o = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (capacity - o < 4) return std::nullopt;
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out[o++] = ascii[b];
            ++i;
            continue;
        }
        o += u::encode_scalar(map_case(mapping, u::decode_valid(text, i)), out + o);
    }
    return o;
}

int caseless_compare(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t x = u::simple_case_fold(u::decode_valid(a, i));
        const char32_t y = u::simple_case_fold(u::decode_valid(b, j));
        if (x != y) return x > y ? 1 : -1;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace lua_utf8
