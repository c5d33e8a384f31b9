// OBS's files on Windows: under %APPDATA%.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_desktop/obs_folders.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The folder name mixes Latin and Chinese letters, so it comes back right only if the variable is
// read as Unicode.
TEST(ObsConfigDir, ByDefaultUnderAppData) {
  TempDir dir;
  const fs::path appdata = dir.path() / utf8_path(
                                            "Donn\xc3\xa9"
                                            "es \xe8\xa8\xad\xe5\xae\x9a");
  // Made first because obs_installed at the end wants a folder that exists; obs_config_dir alone
  // only computes a path.
  fs::create_directories(appdata / "obs-studio");
  ScopedEnv a("APPDATA", path_utf8(appdata));
  EXPECT_EQ(running_platform(), "win32");
  EXPECT_EQ(obs_config_dir(), appdata / "obs-studio");
  EXPECT_TRUE(obs_installed(obs_config_dir()));
}

}  // namespace
}  // namespace vextrel::desktop
