// Unicode helpers backed by utf8proc: decoding, encoding and character categories.
#pragma once

#include <string>
#include <string_view>

namespace vextrel {

// Decodes UTF-8; every invalid byte becomes U+FFFD, so any byte string is accepted.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// The two-letter general category of a code point, e.g. "Lu", "Nd", "Zs", "Cc".
std::string_view unicode_category(char32_t cp);

// True for categories L* and N* (letters and numbers of any script).
bool is_letter_or_number(char32_t cp);

// True unless the code point is in category C* (Other) or Z* (Separator).
bool is_printable(char32_t cp);

}  // namespace vextrel
