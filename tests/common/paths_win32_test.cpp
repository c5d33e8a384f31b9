// Where the configuration lives on Windows.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_client/paths.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ConfigDir, FollowsAppDataAndCreatesTheFolder) {
  TempDir dir;
  const fs::path base = dir.path() / utf8_path(
                                         "Donn\xc3\xa9"
                                         "es \xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf");
  {
    ScopedEnv appdata("APPDATA", path_utf8(base));
    EXPECT_EQ(config_dir(), path_utf8(base / "Vextrel"));
    EXPECT_TRUE(fs::is_directory(base / "Vextrel"));
  }
  // A base that cannot hold a folder is an error, not a crash.
  testing::write_file(dir / "file", "");
  ScopedEnv appdata("APPDATA", path_utf8(dir / "file"));
  EXPECT_THROW(config_dir(), fs::filesystem_error);
}

}  // namespace
}  // namespace vextrel
