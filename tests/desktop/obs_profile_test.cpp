/*
 * Checks how the replay buffer is switched on in an OBS profile's basic.ini and how the current
 * profile is found. Each row builds a small OBS folder, looks the profile up through the global
 * settings, and compares the outcome. The lookup has to come first, since the other two functions
 * work on the path it yields.
 */
#include "vextrel_desktop/obs_profile.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ProfileReplayBuffer, SetInBothOutputModesOnlyWhenSomethingDiffers) {
  const std::string on =
      "[SimpleOutput]\nRecRB=true\nRecRBTime=120\n\n[AdvOut]\nRecRB=true\nRecRBTime=120\n";
  // `written` is the return value wanted from enabling, which is true only if the file had to
  // change.
  struct Case {
    std::string name, before, after;
    bool written;
  } cases[] = {
      {"fresh profile", "[General]\nName=Untitled\n", "[General]\nName=Untitled\n\n" + on, true},
      {"on already", on, on, false},
      {"another length, other keys and bytes kept",
       "[SimpleOutput]\nFilePath=/v/caf\xe9\nRecRB=false\nRecRBTime=20\n\n[AdvOut]\n"
       "RecRB=true\nRecRBTime=120\n\n[Video]\nBaseCX=640\n",
       "[SimpleOutput]\nFilePath=/v/caf\xe9\nRecRB=true\nRecRBTime=120\n\n[AdvOut]\n"
       "RecRB=true\nRecRBTime=120\n\n[Video]\nBaseCX=640\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "global.ini", "[Basic]\nProfile=Untitled\nProfileDir=Untitled\n");
    const fs::path basic = dir / "basic" / "profiles" / "Untitled" / "basic.ini";
    write_file(basic, c.before);
    ASSERT_EQ(current_profile_ini(dir.path()), basic);
    // Before the call the buffer counts as on exactly when nothing needs writing. A RecRBTime of
    // 20 is therefore not on when 120 is asked for.
    EXPECT_EQ(profile_replay_buffer_on(basic, 120), !c.written);
    EXPECT_EQ(enable_profile_replay_buffer(basic, 120), c.written);
    EXPECT_EQ(read_file(basic), c.after);
    EXPECT_TRUE(profile_replay_buffer_on(basic, 120));
  }
}

TEST(ProfileReplayBuffer, TheCurrentProfileComesFromTheGlobalSettings) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<std::string> profile;
  } cases[] = {
      {"global.ini names it", {{"global.ini", "[Basic]\nProfileDir=Stream\n"}}, "Stream"},
      {"user.ini first",
       {{"user.ini", "[Basic]\nProfileDir=Mine\n"}, {"global.ini", "[Basic]\nProfileDir=Stream\n"}},
       "Mine"},
      {"no profile recorded", {{"global.ini", "[General]\n"}}, std::nullopt},
      {"a profile without basic.ini", {{"global.ini", "[Basic]\nProfileDir=Gone\n"}}, std::nullopt},
      {"no way out of the profiles folder",
       {{"global.ini", "[Basic]\nProfileDir=..\n"}},
       std::nullopt},
      {"no sub-folders", {{"global.ini", "[Basic]\nProfileDir=a/b\n"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files) write_file(dir / name, content);
    // These files exist for every row, "a/b" included, so the sub-folder row yields nothing
    // because its name is refused and not because the file is missing. "Gone" is left out on
    // purpose.
    for (const char* p : {"Stream", "Mine", "a/b"})
      write_file(dir / "basic" / "profiles" / p / "basic.ini", "");
    // This is where ProfileDir=.. would lead: basic/profiles/../basic.ini is basic/basic.ini.
    write_file(dir / "basic" / "basic.ini", "");
    auto got = current_profile_ini(dir.path());
    if (c.profile)
      EXPECT_EQ(got, dir / "basic" / "profiles" / *c.profile / "basic.ini");
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

}  // namespace
}  // namespace vextrel::desktop
