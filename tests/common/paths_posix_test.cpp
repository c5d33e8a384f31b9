// Where the configuration lives on POSIX systems, and FIFOs among the small files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "small_files.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_client/paths.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ConfigDir, FollowsXdgConfigHomeAndCreatesTheFolder) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "cfg").string());
    EXPECT_EQ(config_dir(), (dir / "cfg" / "Vextrel").string());
    EXPECT_TRUE(fs::is_directory(dir / "cfg" / "Vextrel"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(config_dir(), (dir / ".config" / "Vextrel").string());
  }
  // A base that cannot hold a folder is an error, not a crash.
  testing::write_file(dir / "file", "");
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "file").string());
  EXPECT_THROW(config_dir(), fs::filesystem_error);
}

// Nothing waits on a FIFO in the place of a state file or a replay.
TEST(SmallFiles, NothingWaitsOnAFifo) {
  testing::check_small_file({"fifo",
                             [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                             EINVAL, false, true});
}

}  // namespace
}  // namespace vextrel
