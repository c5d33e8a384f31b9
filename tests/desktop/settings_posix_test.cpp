// The settings file's mode, and a FIFO in its place.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vextrel_desktop/settings.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Settings, FifoGivesTheDefaultsAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "desktop.json").c_str(), 0600), 0);
  Settings s(dir / "desktop.json");
  EXPECT_EQ(dump_line(s.data()), dump_line(DEFAULTS));
}

TEST(Settings, FileIsPrivateWhateverTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(0);
  Settings s(dir / "desktop.json");
  s.set("obs_password", "secret");
  ::umask(old);
  // The file is the temporary file moved into place, so this is the mode it was created with.
  EXPECT_EQ(fs::status(dir / "desktop.json").permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(dir / "desktop.json.tmp"));
}

}  // namespace
}  // namespace vextrel::desktop
