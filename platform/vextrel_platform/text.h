// Character classes and case mapping for single Unicode code points, from the system's
// Unicode tables: utf8proc on Linux and macOS, the National Language Support calls
// (GetStringTypeW, LCMapStringEx) on Windows. All are pure functions; any thread.
#pragma once

namespace vextrel {

// Letters and numbers of any script (general categories L* and N*).
//   Windows: decided from the character type flags; beyond U+FFFF, where the system has no
//   per-character types, the ideographs of planes 2 and 3 count as letters and nothing else
//   does.
bool is_letter_or_number(char32_t cp);

// Everything but controls, format characters, surrogates, private use, unassigned code
// points (general categories C*) and separators (Z*).
//   Windows: beyond U+FFFF, planes 1 to 3 count as printable, the rest (tags, variation
//   selectors, private use) does not.
bool is_printable(char32_t cp);

// The Unicode separators (Zs, Zl, Zp): U+0020, U+00A0, U+3000, U+2028, ... Not tab or
// line feed, which are controls.
bool is_separator(char32_t cp);

// The simple (one to one) lower and upper case of a code point, independent of any language;
// code points without one are given back unchanged.
char32_t lower_case(char32_t cp);
char32_t upper_case(char32_t cp);

}  // namespace vextrel
