// Unicode 16.0 character properties that the lua_utf8 pattern classes test. The data is
// generated into read-only tables (see ucd.hpp for the rest of the Unicode data), shared by
// every thread and needing no initialisation. Values outside U+0000..U+10FFFF have the
// properties of an unassigned code point.
#pragma once

#include <cstdint>

namespace lua_utf8::unicode {

bool is_alphabetic(char32_t c);
bool is_lowercase(char32_t c);
bool is_uppercase(char32_t c);
bool is_white_space(char32_t c);

// The 30 General_Category values, under their short names, with the long names as aliases.
enum class GeneralCategory : std::uint8_t {
  Lu,
  Ll,
  Lt,
  Lm,
  Lo,
  Mn,
  Mc,
  Me,
  Nd,
  Nl,
  No,
  Pc,
  Pd,
  Ps,
  Pe,
  Pi,
  Pf,
  Po,
  Sm,
  Sc,
  Sk,
  So,
  Zs,
  Zl,
  Zp,
  Cc,
  Cf,
  Cs,
  Co,
  Cn,

  UppercaseLetter = Lu,
  LowercaseLetter = Ll,
  TitlecaseLetter = Lt,
  ModifierLetter = Lm,
  OtherLetter = Lo,
  NonspacingMark = Mn,
  SpacingMark = Mc,
  EnclosingMark = Me,
  DecimalNumber = Nd,
  LetterNumber = Nl,
  OtherNumber = No,
  ConnectorPunctuation = Pc,
  DashPunctuation = Pd,
  OpenPunctuation = Ps,
  ClosePunctuation = Pe,
  InitialPunctuation = Pi,
  FinalPunctuation = Pf,
  OtherPunctuation = Po,
  MathSymbol = Sm,
  CurrencySymbol = Sc,
  ModifierSymbol = Sk,
  OtherSymbol = So,
  SpaceSeparator = Zs,
  LineSeparator = Zl,
  ParagraphSeparator = Zp,
  Control = Cc,
  Format = Cf,
  Surrogate = Cs,
  PrivateUse = Co,
  Unassigned = Cn,
};

GeneralCategory general_category(char32_t c);

}  // namespace lua_utf8::unicode
