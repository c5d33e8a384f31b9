// Autostart on Windows: the value in the per-user Run key, written and removed for real.
#include <filesystem>

#include <gtest/gtest.h>

#include "vextrel_desktop/autostart.h"
#include "vextrel_platform/crypto.h"
#include "vextrel_platform/login_start.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/system_info.h"
#include "win32/registry.h"

namespace vextrel::desktop::autostart {
namespace {

namespace fs = std::filesystem;
using login_start::NAME;
using login_start::RUN_KEY;

TEST(Autostart, TheRunValueStartsThisProgram) {
  EXPECT_EQ(system_name(), "win32");
  UserRegistryKey run{std::string(RUN_KEY)};
  const std::string name(NAME);
  const fs::path exe = utf8_path("C:\\Program Files\\Vextrel \xc3\xa9\xe3\x83\x86\\Vextrel.exe");
  // Another program's value in the same key, of this run only.
  std::string other = "VextrelTestOther-";
  for (unsigned char c : secure_random_bytes(6)) other += "0123456789abcdef"[c & 15];
  run.set_string(other, "keep me");

  set_enabled(true);
  EXPECT_EQ(run.get_string(name), "\"" + path_utf8(executable_path()) + "\" --background");
  set_enabled(true, exe);
  set_enabled(true, exe);
  EXPECT_EQ(run.get_string(name), "\"" + path_utf8(exe) + "\" --background");
  set_enabled(false);
  EXPECT_EQ(run.get_string(name), std::nullopt);
  set_enabled(false);  // nothing there: no error
  EXPECT_EQ(run.get_string(other), "keep me");
  run.delete_value(other);
}

}  // namespace
}  // namespace vextrel::desktop::autostart
