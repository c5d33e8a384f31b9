/*
 * Checks that trimmed_setting drops the spaces and tabs around a typed value but keeps those
 * inside it, so blanks alone become an empty string.
 */
#include "vextrel_client/typed_setting.h"

#include <gtest/gtest.h>

namespace vextrel {
namespace {

TEST(TypedSetting, KeptWithoutTheBlanksAround) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"", ""},
               {"  \t ", ""},
               {"Phone camera", "Phone camera"},
               {" \tNDI  Cam\t ", "NDI  Cam"},
               {"C:\\Clips ", "C:\\Clips"}};
  for (auto c : cases) EXPECT_EQ(trimmed_setting(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vextrel
