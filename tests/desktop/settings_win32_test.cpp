// The settings file on Windows: CR LF line ends, and a non-ASCII folder.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vextrel_desktop/settings.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Stores one setting in a folder whose name holds accented and Chinese characters, checks the raw
// bytes on disk for CR LF, and reads the value back through a second Settings object.
TEST(Settings, WrittenWithCrLfInAFolderOfAnyName) {
  TempDir dir;
  const fs::path path =
      dir.path() / utf8_path("Param\xc3\xa8tres \xe8\xa8\xad\xe5\xae\x9a") / "desktop.json";
  Settings s(path);
  s.set("layout", "split");
  const std::string text = testing::read_file(path);
  EXPECT_EQ(text.rfind("{\r\n  \"hotkey\": \"Ctrl+Shift+C\",\r\n", 0), 0u) << text;
  size_t bare = 0;
  // Counts each LF with no CR right before it: "a\r\nb\n" gives 1, for its last line.
  for (size_t i = 0; i < text.size(); ++i)
    bare += text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
  EXPECT_EQ(bare, 0u) << text;
  EXPECT_EQ(Settings(path)["layout"], Json("split"));
}

}  // namespace
}  // namespace vextrel::desktop
