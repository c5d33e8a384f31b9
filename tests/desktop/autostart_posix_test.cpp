// Autostart on POSIX systems: the running executable as /proc tells it, and no registry.
#include <filesystem>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_desktop/autostart.h"

namespace vextrel::desktop::autostart {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Autostart, TheRunningExecutableIsTheOneProcNames) {
  TempDir home;
  // Sends the entry into the temporary folder, so the user's real autostart folder is left alone.
  ScopedEnv x("XDG_CONFIG_HOME", home.path().string());
  // canonical follows the /proc link to the real file, which gives an expected path that does not
  // depend on the code under test.
  const fs::path self = fs::canonical("/proc/self/exe");
  EXPECT_EQ(executable_path(), self);
  // No target is passed here, so the Exec line has to come from executable_path().
  set_enabled(true, "linux");
  EXPECT_EQ(read_file(home / "autostart/vextrel.desktop"),
            "[Desktop Entry]\nType=Application\nName=Vextrel\nExec=\"" + self.string() +
                "\" --background\n");
}

TEST(Autostart, WindowsFormWithoutARegistryFailsClearly) {
  try {
    // The braces give a program path but no registry, so the call must report that instead of
    // quietly doing nothing.
    set_enabled(true, "win32", {"/usr/bin/Vextrel"});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Windows registry is not available"));
  }
}

}  // namespace
}  // namespace vextrel::desktop::autostart
