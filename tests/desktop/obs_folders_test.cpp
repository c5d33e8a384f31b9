/*
 * Checks where OBS's settings folder lies under each system's rule and when OBS counts as
 * installed. A small dispatcher takes the platform as a string, so the Windows, macOS and XDG
 * rules can all be run on whichever system the tests run on. One test feeds it plain tables of
 * variables, another the real process environment.
 */
#include "vextrel_desktop/obs_folders.h"

#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// OBS's folder by the rule of the system named `platform` ("win32", "darwin", any other the
// XDG rule).
fs::path obs_config_dir_on(const Env& env, const std::string& platform) {
  if (platform == "win32") return obs_settings_dir_windows(env_lookup(env));
  if (platform == "darwin") return obs_settings_dir_macos(env_lookup(env));
  return obs_settings_dir_xdg(env_lookup(env));
}

// A variable that is set but empty counts as unset: with APPDATA "" the Windows rule falls back to
// USERPROFILE and gives /up/obs-studio. The macOS row also sets XDG_CONFIG_HOME and APPDATA, to
// show that neither moves the folder.
TEST(ObsConfigDir, FollowsThePlatformAndEnvironment) {
  struct Case {
    Env env;
    std::string platform;
    fs::path expected;
  } cases[] = {
      {{{"APPDATA", "/appdata"}, {"USERPROFILE", "/up"}, {"XDG_CONFIG_HOME", "/x"}},
       "win32",
       "/appdata/obs-studio"},
      {{{"APPDATA", ""}, {"USERPROFILE", "/up"}}, "win32", "/up/obs-studio"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}, {"APPDATA", "/a"}},
       "darwin",
       "/home/u/Library/Application Support/obs-studio"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}}, "linux", "/x/obs-studio"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}}, "linux", "/home/u/.config/obs-studio"},
      {{{"HOME", "/home/u"}}, "freebsd13", "/home/u/.config/obs-studio"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(obs_config_dir_on(c.env, c.platform), c.expected) << c.platform;
}

TEST(ObsConfigDir, ReadsTheProcessEnvironmentAsUtf8) {
  TempDir dir;
  // The literal is split because a hex escape takes in every hex digit after it, so the "e" of
  // "es" would join \xa9.
  const fs::path appdata = dir.path() / utf8_path(
                                            "Donn\xc3\xa9"
                                            "es"),
                 xdg = dir.path() / utf8_path("\xe8\xa8\xad\xe5\xae\x9a");
  testing::ScopedEnv a("APPDATA", path_utf8(appdata));
  testing::ScopedEnv x("XDG_CONFIG_HOME", path_utf8(xdg));
  EXPECT_EQ(obs_config_dir_on(process_environment(), "win32"), appdata / "obs-studio");
  EXPECT_EQ(obs_config_dir_on(process_environment(), "linux"), xdg / "obs-studio");
}

TEST(ObsInstalled, MeansTheFolderExists) {
  TempDir dir;
  write_file(dir / "file", "");
  EXPECT_TRUE(obs_installed(dir.path()));
  EXPECT_FALSE(obs_installed(dir / "missing"));
  EXPECT_FALSE(obs_installed(dir / "file"));
}

}  // namespace
}  // namespace vextrel::desktop
