// Character classes and case mapping: the same table holds with utf8proc (POSIX) and with the
// system's tables (Windows).
#include "vextrel_platform/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vextrel {
namespace {

std::string code(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

TEST(Text, ClassesOfTheCharactersThatMatter) {
  struct Case {
    char32_t cp;
    bool letter_or_number, printable, separator;
  } cases[] = {
      {U'a', true, true, false},      {U'Z', true, true, false},
      {U'5', true, true, false},      {U'+', false, true, false},
      {U'_', false, true, false},     {U'.', false, true, false},
      {U'\u00E9', true, true, false},  // é
      {U'\u00C4', true, true, false},  // Ä
      {U'\u00DF', true, true, false},  // ß
      {U'\u0416', true, true, false},  // Ж
      {U'\u4E2D', true, true, false},  // 中
      {U'\u3042', true, true, false},  // あ
      {U'\uFF13', true, true, false},  // fullwidth 3
      {U'\u0661', true, true, false},  // Arabic-Indic 1
      {U'\u20AC', false, true, false},  // €
      {U'\U0001F600', false, true, false},  // an emoji
      {U'\U00020000', true, true, false},   // a CJK ideograph beyond U+FFFF
      {U' ', false, false, true},      {U'\u00A0', false, false, true},
      {U'\u3000', false, false, true}, {U'\u2028', false, false, true},
      {U'\u2029', false, false, true}, {U'\t', false, false, false},
      {U'\n', false, false, false},    {U'\0', false, false, false},
      {U'\u007F', false, false, false}, {U'\u0085', false, false, false},
      {U'\u200B', false, false, false},  // zero width space (a format character)
      {U'\u00AD', false, false, false},  // soft hyphen
      {U'\uFEFF', false, false, false},  // byte order mark
      {U'\uE000', false, false, false},  // private use
      {U'\U000E0001', false, false, false},  // language tag
      {U'\U0010FFFD', false, false, false},  // private use, plane 16
      {U'\u0378', false, false, false},  // unassigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_letter_or_number(c.cp), c.letter_or_number) << code(c.cp);
    EXPECT_EQ(is_printable(c.cp), c.printable) << code(c.cp);
    EXPECT_EQ(is_separator(c.cp), c.separator) << code(c.cp);
  }
}

TEST(Text, SimpleCaseMapping) {
  struct Case {
    char32_t lower, upper;
  } pairs[] = {
      {U'a', U'A'},           {U'z', U'Z'},           {U'i', U'I'},
      {U'\u00E9', U'\u00C9'}, {U'\u00E4', U'\u00C4'}, {U'\u00FF', U'\u0178'},
      {U'\u03B4', U'\u0394'}, {U'\u0436', U'\u0416'}, {U'\uFF41', U'\uFF21'},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(lower_case(p.upper), p.lower) << code(p.upper);
    EXPECT_EQ(upper_case(p.lower), p.upper) << code(p.lower);
    EXPECT_EQ(lower_case(p.lower), p.lower) << code(p.lower);
    EXPECT_EQ(upper_case(p.upper), p.upper) << code(p.upper);
  }
  // Without a one-to-one mapping or any case, a code point stays as it is. (Whether "ß" has
  // an upper case differs: utf8proc gives U+1E9E, Windows none.)
  for (char32_t cp : {U'5', U'+', U' ', U'\u4E2D', U'\U0001F600', U'\0'}) {
    EXPECT_EQ(lower_case(cp), cp) << code(cp);
    EXPECT_EQ(upper_case(cp), cp) << code(cp);
  }
}

}  // namespace
}  // namespace vextrel
