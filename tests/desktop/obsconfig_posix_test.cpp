// OBS's files on POSIX systems: their modes, the folder by default, and pgrep.
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_desktop/obsconfig.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

fs::path config_json(const fs::path& obs) {
  return obs / "plugin_config" / "obs-websocket" / "config.json";
}

// The new file holds the server password as plain text, so the mode has to be exactly 0600: the
// owner reads and writes, group and others get nothing.
TEST(EnableWebsocket, ANewConfigJsonIsForItsOwnerOnly) {
  TempDir dir;
  EnableResult r = enable_websocket(dir.path());
  ASSERT_EQ(r.files, std::vector<fs::path>{config_json(dir.path())});
  EXPECT_EQ(fs::status(config_json(dir.path())).permissions(), fs::perms(0600));
}

TEST(EnableWebsocket, KeepsTheIniPermissions) {
  TempDir dir;
  write_file(dir / "global.ini", "[General]\n");
  // 0640 differs from the 0600 of a new config.json, so a rewrite that gave the INI file that mode
  // instead of its own would fail here.
  fs::permissions(dir / "global.ini", fs::perms(0640));
  enable_websocket(dir.path(), "pw");
  EXPECT_EQ(fs::status(dir / "global.ini").permissions(), fs::perms(0640));
}

TEST(ObsConfigDir, ByDefaultUnderXdgConfigHome) {
  TempDir dir;
  ScopedEnv x("XDG_CONFIG_HOME", (dir / "config").string());
  EXPECT_EQ(obs_config_dir(), dir / "config" / "obs-studio");
}

// Runs obs_running with only `bin` on the search path.
bool obs_running_with_path(const fs::path& bin) {
  // PATH names this one folder while obs_running runs, so a pgrep installed on the machine cannot
  // answer in place of the test's script.
  ScopedEnv path("PATH", bin.string());
  return obs_running();
}

TEST(ObsRunning, AsksPgrepForTheWholeNameIgnoringCase) {
  TempDir dir;
  auto pgrep = [&](int status) {
    // The script needs nothing from PATH: the shell has an absolute path, and echo and exit are
    // built in.
    write_file(dir / "pgrep", "#!/bin/sh\necho \"$@\" > \"" + (dir / "args").string() +
                                  "\"\necho 1234\nexit " + std::to_string(status) + "\n");
    fs::permissions(dir / "pgrep", fs::perms::owner_all);
  };
  pgrep(0);
  EXPECT_TRUE(obs_running_with_path(dir.path()));
  EXPECT_EQ(read_file(dir / "args"), "-ix obs\n");
  // The script still prints 1234, so the answer has to come from the exit status.
  pgrep(1);
  EXPECT_FALSE(obs_running_with_path(dir.path()));
  fs::remove(dir / "pgrep");
  EXPECT_FALSE(obs_running_with_path(dir.path()));  // no tool: not running, no error
}

}  // namespace
}  // namespace vextrel::desktop
