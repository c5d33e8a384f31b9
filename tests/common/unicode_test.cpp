#include "vextrel_client/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace vextrel {
namespace {

TEST(Utf8, WellFormedTextIsExactlyWhatDecodesWithoutReplacement) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x8E\xAC", true},  // ë € 🎬
      {"\xF4\x8F\xBF\xBF", true},                          // U+10FFFF
      {"\xC0\xAF", false},                                 // overlong '/'
      {"\xE0\x80\xAF", false},                             // overlong, three bytes
      {"\xED\xA0\x80", false},                             // a surrogate
      {"\xF4\x90\x80\x80", false},                         // beyond U+10FFFF
      {"\xC3", false},                                     // cut short
      {"ab\x80", false},                                   // a lone continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    // The same rule as decoding: valid text round-trips unchanged, invalid text does not.
    EXPECT_EQ(encode_utf8(decode_utf8(c.bytes)) == c.bytes, c.valid);
  }
}

TEST(Utf8, SuffixIgnoresTheCaseOfAsciiLettersOnly) {
  EXPECT_TRUE(ends_with_lower_ascii("Replay 2026.MP4", ".mp4"));
  EXPECT_TRUE(ends_with_lower_ascii(".mp4", ".mp4"));
  EXPECT_FALSE(ends_with_lower_ascii("mp4", ".mp4"));
  EXPECT_FALSE(ends_with_lower_ascii("clip.mp4.part", ".mp4"));
  EXPECT_FALSE(ends_with_lower_ascii("clip.MP\xC3\x84", ".mp\xC3\xA4"));  // Ä is not folded
}

}  // namespace
}  // namespace vextrel
