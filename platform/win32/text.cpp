// Windows: the National Language Support tables. GetStringTypeW classifies UTF-16 code units,
// so code points beyond U+FFFF are classed by plane (see text.h); case mapping goes through
// LCMapStringEx with the invariant locale, so that no language's rules (Turkish dotless i)
// apply.
#include "vextrel_platform/text.h"

#include <windows.h>

#include <string>

namespace vextrel {
namespace {

bool surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The CT_CTYPE1 flags of a code point of the Basic Multilingual Plane.
WORD type_flags(char32_t cp) {
  const wchar_t unit = static_cast<wchar_t>(cp);
  WORD flags = 0;
  if (!::GetStringTypeW(CT_CTYPE1, &unit, 1, &flags)) return 0;
  return flags;
}

bool plane_is_printable(char32_t cp) {
  const char32_t plane = cp >> 16;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // the noncharacters at the end of each plane
  return plane >= 1 && plane <= 3;            // 14: tags and selectors; 15, 16: private use
}

std::wstring units(char32_t cp) {
  if (cp < 0x10000) return std::wstring(1, static_cast<wchar_t>(cp));
  cp -= 0x10000;
  return {static_cast<wchar_t>(0xD800 + (cp >> 10)), static_cast<wchar_t>(0xDC00 + (cp & 0x3FF))};
}

char32_t mapped(char32_t cp, DWORD how) {
  if (cp > 0x10FFFF || surrogate(cp)) return cp;
  const std::wstring in = units(cp);
  wchar_t out[4] = {};
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, how, in.data(), static_cast<int>(in.size()),
                                out, 4, nullptr, nullptr, 0);
  if (n == 1 && !surrogate(out[0])) return out[0];
  if (n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  return cp;  // no one-to-one mapping
}

}  // namespace

bool is_letter_or_number(char32_t cp) {
  if (cp > 0xFFFF) return cp >= 0x20000 && cp <= 0x3FFFF && (cp & 0xFFFE) != 0xFFFE;
  if (surrogate(cp)) return false;
  return (type_flags(cp) & (C1_ALPHA | C1_DIGIT)) != 0;
}

bool is_printable(char32_t cp) {
  if (cp > 0x10FFFF) return false;
  if (cp > 0xFFFF) return plane_is_printable(cp);
  if (surrogate(cp) || (cp >= 0xE000 && cp <= 0xF8FF)) return false;  // private use
  // Controls and format characters carry C1_CNTRL; unassigned code points lack C1_DEFINED.
  const WORD flags = type_flags(cp);
  return (flags & C1_DEFINED) && !(flags & (C1_CNTRL | C1_SPACE));
}

bool is_separator(char32_t cp) {
  if (cp > 0xFFFF || surrogate(cp)) return false;
  const WORD flags = type_flags(cp);
  return (flags & C1_SPACE) && !(flags & C1_CNTRL);
}

char32_t lower_case(char32_t cp) { return mapped(cp, LCMAP_LOWERCASE); }

char32_t upper_case(char32_t cp) { return mapped(cp, LCMAP_UPPERCASE); }

}  // namespace vextrel
