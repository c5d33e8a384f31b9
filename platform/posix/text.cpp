// Linux and macOS: utf8proc's Unicode tables.
#include <utf8proc.h>

#include "vextrel_platform/text.h"

namespace vextrel {
namespace {

// The category is a two-letter code such as "Lu"; its first letter is the major class.
char major_class(char32_t cp) {
  return utf8proc_category_string(static_cast<utf8proc_int32_t>(cp))[0];
}

}  // namespace

bool is_letter_or_number(char32_t cp) {
  const char c = major_class(cp);
  return c == 'L' || c == 'N';
}

// The space U+0020 is "Zs", so it counts as a separator and not as printable.
bool is_printable(char32_t cp) {
  const char c = major_class(cp);
  return c != 'C' && c != 'Z';
}

bool is_separator(char32_t cp) { return major_class(cp) == 'Z'; }

// Maps one code point to one, so the result never grows in length.
char32_t lower_case(char32_t cp) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t upper_case(char32_t cp) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

}  // namespace vextrel
