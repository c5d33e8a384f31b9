// The shell opener refuses what it must not start; nothing real is opened here.
#include "vextrel_platform/opener.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

TEST(Opener, RefusesNonWebAddressesAndMissingPaths) {
  for (const char* url : {"file:///C:/Windows/notepad.exe", "C:\\Windows\\notepad.exe",
                          "mailto:someone@example.com", ""})
    EXPECT_FALSE(open_in_browser(url)) << url;
  testing::TempDir tmp;
  EXPECT_FALSE(open_path(path_utf8(tmp / "no such folder")));
  EXPECT_FALSE(open_path(""));
}

}  // namespace
}  // namespace vextrel
