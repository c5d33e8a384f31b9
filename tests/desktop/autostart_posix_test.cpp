// Autostart on POSIX systems: the running executable as /proc tells it, in the desktop entry.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_desktop/autostart.h"

namespace vextrel::desktop::autostart {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Autostart, TheRunningExecutableIsTheOneProcNames) {
  TempDir home;
  ScopedEnv x("XDG_CONFIG_HOME", home.path().string());
  const fs::path self = fs::canonical("/proc/self/exe");
  EXPECT_EQ(executable_path(), self);
  set_enabled(true);
  EXPECT_EQ(read_file(home / "autostart/vextrel.desktop"),
            "[Desktop Entry]\nType=Application\nName=Vextrel\nExec=\"" + self.string() +
                "\" --background\n");
}

}  // namespace
}  // namespace vextrel::desktop::autostart
