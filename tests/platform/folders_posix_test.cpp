// The home and configuration folders on Linux and the other X11 systems, from the environment.
#include <gtest/gtest.h>

#include <map>

#include "vextrel_platform/folders.h"

namespace vextrel {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The returned function holds its own copy of the map, so it stays valid after a temporary
// argument is gone. A name that is absent gives nullopt, while one set to "" gives an empty
// string; the cases below need that difference.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(FoldersPosix, ConfigurationBaseFromXdgConfigHomeOrHome) {
  // This is the expected base when HOME is empty: the account's recorded home, or "." if there is
  // none.
  const std::string account = account_home_dir().value_or(".");
  struct Case {
    const char* name;
    Env env;
    std::string config, videos;
  } cases[] = {
      {"XDG_CONFIG_HOME set", {{"HOME", "/h/ana"}, {"XDG_CONFIG_HOME", "/c/f\xC3\xA9"}},
       "/c/f\xC3\xA9", "/h/ana/Videos"},
      {"XDG_CONFIG_HOME empty", {{"HOME", "/h/ana"}, {"XDG_CONFIG_HOME", ""}}, "/h/ana/.config",
       "/h/ana/Videos"},
      {"XDG_CONFIG_HOME unset", {{"HOME", "/h/\xE3\x83\x93"}}, "/h/\xE3\x83\x93/.config",
       "/h/\xE3\x83\x93/Videos"},
      {"HOME empty", {{"HOME", ""}}, account + "/.config", account + "/Videos"},
      // Windows's variables mean nothing here.
      {"APPDATA", {{"HOME", "/h/ana"}, {"APPDATA", "/a"}, {"USERPROFILE", "/u"}},
       "/h/ana/.config", "/h/ana/Videos"},
  };
  // An empty XDG_CONFIG_HOME must act like an unset one, and setting it must leave the videos
  // folder under HOME.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_base_dir(lookup(c.env)), c.config);
    EXPECT_EQ(videos_dir(lookup(c.env)), c.videos);
  }
}

}  // namespace
}  // namespace vextrel
