/*
 * Converts between UTF-8 bytes and code points, and answers small questions about UTF-8 text.
 * Decoding and validation walk the bytes through one shared step that judges a single sequence, so
 * they cannot disagree on what is well formed. Decoding and encoding replace what is invalid with
 * U+FFFD instead of failing. The ending test and the character count work on raw bytes and do not
 * validate. Nothing here keeps state between calls.
 */
#include "vextrel_client/unicode.h"

#include <utility>

namespace vextrel {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point that starts `p` (with `left` bytes) and its length, or length 0 when the
// bytes there are not valid UTF-8.
std::pair<char32_t, size_t> next_code_point(const unsigned char* p, size_t left) {
  // The first byte is read unchecked, so callers must pass `left` of at least 1; both loops below
  // do.
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xC2 || lead > 0xF4) return {0, 0};  // a continuation byte, overlong, too large
  if (lead < 0xE0) {
    if (left < 2 || !continuation(p[1])) return {0, 0};
    return {static_cast<char32_t>((lead & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (lead < 0xF0) {
    if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return {0, 0};
    if ((lead == 0xE0 && p[1] < 0xA0) || (lead == 0xED && p[1] > 0x9F))
      return {0, 0};  // overlong, or a surrogate
    // Each continuation byte adds six bits below the lead's four: E2 82 AC gives 2 << 12 | 2 << 6
    // | 0x2C, which is U+20AC.
    return {static_cast<char32_t>((lead & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3]))
    return {0, 0};
  if ((lead == 0xF0 && p[1] < 0x90) || (lead == 0xF4 && p[1] > 0x8F))
    return {0, 0};  // overlong, or beyond U+10FFFF
  return {static_cast<char32_t>((lead & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                (p[3] & 0x3F)),
          4};
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room for the result.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    auto [cp, n] = next_code_point(p, left);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      // Only one byte is skipped, so decoding resumes at the very next one: a cut-off E2 82 gives
      // two U+FFFD, not one.
      n = 1;
    } else {
      out.push_back(cp);
    }
    p += n;
    left -= n;
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    const size_t n = next_code_point(p, left).second;
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

bool ends_with_lower_ascii(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  text.remove_prefix(text.size() - tail.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a')
                                                    : text[i];
    if (c != tail[i]) return false;
  }
  return true;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    // The replacement is made before the length is chosen, so the branches below meet only
    // encodable values.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string first_chars(const std::string& text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only bytes that start a character are counted, and the cut falls just before the start of
    // character n + 1, so no sequence is split. For 61 C3 A9 62 and n = 2, the count reaches 2 at
    // C3, A9 is passed over, and 62 ends the result after three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace vextrel
