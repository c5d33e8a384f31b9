// Autostart on Windows: the value in the per-user Run key, written and removed for real.
#include <filesystem>

#include <gtest/gtest.h>

#include "vextrel_desktop/autostart.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/registry.h"

namespace vextrel::desktop::autostart {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, TheRunValueStartsThisProgram) {
  EXPECT_EQ(current_platform(), "win32");
  UserRegistryKey run{std::string(RUN_KEY)};
  const std::string name(NAME);
  const fs::path exe = utf8_path("C:\\Program Files\\Vextrel \xc3\xa9\xe3\x83\x86\\Vextrel.exe");

  set_enabled(true);
  EXPECT_EQ(run.get_string(name), "\"" + path_utf8(executable_path()) + "\" --background");
  set_enabled(true, current_platform(), {exe});
  EXPECT_EQ(run.get_string(name), "\"" + path_utf8(exe) + "\" --background");
  set_enabled(false);
  EXPECT_EQ(run.get_string(name), std::nullopt);
  set_enabled(false);  // nothing there: no error
}

}  // namespace
}  // namespace vextrel::desktop::autostart
