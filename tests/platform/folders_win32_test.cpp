// The home, configuration and videos folders on Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string, std::less<>>;

// The map is captured by value, so the lookup outlives the temporary it was made from. An unset
// name gives nullopt and a name set to "" gives an empty string, which lets the cases test both.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(FoldersWin32, ConfigurationBaseFromAppdataElseTheRoamingFolder) {
  // What the system gives when APPDATA says nothing: a real folder.
  const std::string roaming = config_base_dir(lookup({}));
  // The later cases compare against this value, so it is checked first to be a folder that exists.
  EXPECT_TRUE(fs::is_directory(utf8_path(roaming))) << roaming;
  struct Case {
    const char* name;
    Env env;
    std::string config;
  } cases[] = {
      {"APPDATA set", {{"APPDATA", "D:\\Roaming\\Vid\xC3\xA9os"}}, "D:\\Roaming\\Vid\xC3\xA9os"},
      {"APPDATA empty", {{"APPDATA", ""}, {"USERPROFILE", "D:\\u"}}, roaming},
      {"APPDATA unset", {{"USERPROFILE", "D:\\u"}}, roaming},
      // The XDG variable means nothing here.
      {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "D:\\x"}}, roaming},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_base_dir(lookup(c.env)), c.config);
  }
}

// An empty USERPROFILE is passed over like an unset one, and HOME comes next. With neither set,
// the result must equal what account_home_dir gives.
TEST(FoldersWin32, HomeFromUserprofileThenHomeThenTheProfile) {
  const auto profile = account_home_dir();
  ASSERT_TRUE(profile);
  // In the first case both variables are set, which shows that USERPROFILE wins over HOME.
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> home;
  } cases[] = {
      {"USERPROFILE", {{"USERPROFILE", "D:\\\xE3\x83\x93"}, {"HOME", "/h"}}, "D:\\\xE3\x83\x93"},
      {"USERPROFILE empty", {{"USERPROFILE", ""}, {"HOME", "D:\\h"}}, "D:\\h"},
      {"neither", {}, profile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_home_dir(lookup(c.env)), c.home);
  }
}

TEST(FoldersWin32, TheVideosKnownFolderIsARealFolder) {
  // Called without a lookup here and with a made-up USERPROFILE at the end; both must name the
  // same folder.
  const std::string videos = videos_dir();
  EXPECT_TRUE(utf8_path(videos).is_absolute()) << videos;
  EXPECT_TRUE(fs::is_directory(utf8_path(videos))) << videos;
  // It does not depend on the environment.
  EXPECT_EQ(videos_dir(lookup({{"USERPROFILE", "D:\\elsewhere"}})), videos);
}

}  // namespace
}  // namespace vextrel
