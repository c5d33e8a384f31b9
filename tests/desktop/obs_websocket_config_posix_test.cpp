// OBS's websocket settings files on POSIX systems: their modes.
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_desktop/obs_websocket_config.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

fs::path config_json(const fs::path& obs) {
  return obs / "plugin_config" / "obs-websocket" / "config.json";
}

// The file holds the password in plain text, so its mode must give group and others no access.
TEST(EnableWebsocket, ANewConfigJsonIsForItsOwnerOnly) {
  TempDir dir;
  EnableResult r = enable_websocket(dir.path());
  ASSERT_EQ(r.files, std::vector<fs::path>{config_json(dir.path())});
  EXPECT_EQ(fs::status(config_json(dir.path())).permissions(), fs::perms(0600));
}

TEST(EnableWebsocket, KeepsTheIniPermissions) {
  TempDir dir;
  write_file(dir / "global.ini", "[General]\n");
  // 0640 differs from the 0600 a new config.json gets, so the check would notice an INI rewritten
  // with that mode. The rewrite must carry the old mode over.
  fs::permissions(dir / "global.ini", fs::perms(0640));
  enable_websocket(dir.path(), "pw");
  EXPECT_EQ(fs::status(dir / "global.ini").permissions(), fs::perms(0640));
}

}  // namespace
}  // namespace vextrel::desktop
