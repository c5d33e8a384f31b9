// UTF-8 decoding, encoding and checking, plus the character classes of the platform's text facility.
#pragma once

#include <string>
#include <string_view>

#include "vextrel_platform/text.h"

namespace vextrel {

// Decodes UTF-8; every invalid byte becomes U+FFFD, so any byte string is accepted. Overlong
// forms, surrogates and values beyond U+10FFFF are invalid.
std::u32string decode_utf8(std::string_view text);

// Encodes code points as UTF-8; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
std::string encode_utf8(std::u32string_view text);

// True when `text` is well-formed UTF-8 (the same rule decode_utf8 applies).
bool valid_utf8(std::string_view text);

// True when `text` ends with `tail`, with the ASCII letters of `text` compared in lower
// case: `tail` is given in lower case (".mp4" matches "CLIP.MP4").
bool ends_with_lower_ascii(std::string_view text, std::string_view tail);

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, size_t n);

}  // namespace vextrel
