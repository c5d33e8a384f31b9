// OBS's folder on POSIX systems: by default under XDG_CONFIG_HOME, and which one the user's
// OBS reads: the usual one or the Flatpak OBS's, told apart by the OBS that runs or by which
// folder OBS saved last (real folders in a temp home; the running processes are given as
// tables). Whether OBS runs, by pgrep.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_desktop/obs_folders.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

enum class Folder { usual, flatpak, neither };
enum class Expect { usual, flatpak, system };

struct Case {
  const char* name;
  Folder exists;  // `neither` here: both exist; a lone `usual`/`flatpak`: only that one
  bool one_only = false;
  Folder saved_last = Folder::neither;  // whose global.ini is newer; neither: same time
  // The OBS processes, each made from the home folder, the usual and the Flatpak folder.
  std::vector<std::function<ObsProcessHints(const fs::path&, const fs::path&, const fs::path&)>>
      running;
  Expect expect;
  const char* reason;
  std::string platform = "linux";
};

ObsProcessHints open_in(const fs::path& dir, long pid = 41) {
  ObsProcessHints p;
  p.pid = pid;
  p.open_files = {"/dev/null", (dir / "logs" / "2026-12-16 10-00-00.txt").string(),
                  "/usr/lib/x86_64-linux-gnu/obs-plugins/obs-websocket.so"};
  return p;
}

const auto OPEN_IN_FLATPAK = [](const fs::path&, const fs::path&, const fs::path& flatpak) {
  return open_in(flatpak);
};
const auto OPEN_IN_USUAL = [](const fs::path&, const fs::path& usual, const fs::path&) {
  return open_in(usual);
};
// What Flatpak gives the sandboxed OBS, with no file open in either folder.
const auto FLATPAK_ENV = [](const fs::path& home, const fs::path&, const fs::path&) {
  ObsProcessHints p;
  p.pid = 42;
  p.home = home.string();
  p.xdg_config_home = (home / ".var/app/com.obsproject.Studio/config/").string();
  return p;
};
const auto PLAIN_ENV = [](const fs::path& home, const fs::path&, const fs::path&) {
  ObsProcessHints p;
  p.pid = 43;
  p.home = home.string();
  p.xdg_config_home = "";
  return p;
};
const auto ELSEWHERE = [](const fs::path& home, const fs::path&, const fs::path&) {
  ObsProcessHints p = open_in(home / "portable" / "config" / "obs-studio", 44);
  p.xdg_config_home = (home / "portable" / "config").string();
  return p;
};

// The folders of the system named `platform`: "linux" with the Flatpak OBS's, any other the
// usual one alone, by that system's rule.
ObsSettingsDirs folders_on(const Env& env, const std::string& platform) {
  if (platform == "linux")
    return {obs_settings_dir_xdg(env_lookup(env)), obs_settings_dir_flatpak(env_lookup(env))};
  if (platform == "darwin") return {obs_settings_dir_macos(env_lookup(env)), std::nullopt};
  return {obs_settings_dir_xdg(env_lookup(env)), std::nullopt};
}

TEST(ChooseObsConfigDir, Cases) {
  const Case cases[] = {
      {"only the usual folder", Folder::usual, true, Folder::neither, {}, Expect::usual,
       "no Flatpak OBS folder"},
      {"no folder at all", Folder::neither, true, Folder::neither, {}, Expect::usual,
       "no OBS folder yet"},
      {"only the Flatpak folder", Folder::flatpak, true, Folder::neither, {}, Expect::flatpak,
       "Flatpak OBS's folder; there is no other"},
      {"only the Flatpak folder, but on macOS", Folder::flatpak, true, Folder::neither, {},
       Expect::system, "on this system", "darwin"},
      {"both, OBS closed, Flatpak saved last", Folder::neither, false, Folder::flatpak, {},
       Expect::flatpak, "saved last"},
      {"both, OBS closed, usual saved last", Folder::neither, false, Folder::usual, {},
       Expect::usual, "saved last"},
      {"both, OBS closed, saved at the same time", Folder::neither, false, Folder::neither, {},
       Expect::usual, "neither was saved later"},
      {"both, the running OBS has files open in the Flatpak one", Folder::neither, false,
       Folder::usual, {OPEN_IN_FLATPAK}, Expect::flatpak, "(process 41) has files open in it"},
      {"both, the running OBS has files open in the usual one", Folder::neither, false,
       Folder::flatpak, {OPEN_IN_USUAL}, Expect::usual, "(process 41) has files open in it"},
      {"both, the running OBS's XDG_CONFIG_HOME is Flatpak's", Folder::neither, false,
       Folder::usual, {FLATPAK_ENV}, Expect::flatpak, "(process 42) has XDG_CONFIG_HOME"},
      {"both, the running OBS has only HOME", Folder::neither, false, Folder::flatpak,
       {PLAIN_ENV}, Expect::usual, "(process 43) has HOME leading to it"},
      {"both, the running OBS uses a third folder", Folder::neither, false, Folder::flatpak,
       {ELSEWHERE}, Expect::flatpak, "saved last"},
      {"both, an OBS runs from each", Folder::neither, false, Folder::usual,
       {OPEN_IN_FLATPAK, OPEN_IN_USUAL}, Expect::usual, "OBS runs from both; its settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path usual = home / ".config" / "obs-studio";
    const fs::path flatpak = home / ".var/app/com.obsproject.Studio/config/obs-studio";
    const Env env{{"HOME", home.string()}};
    ASSERT_EQ(flatpak_obs_config_dir(env), flatpak);
    if (!c.one_only || c.exists == Folder::usual) fs::create_directories(usual);
    if (!c.one_only || c.exists == Folder::flatpak) fs::create_directories(flatpak);
    if (!c.one_only) {
      write_file(usual / "global.ini", "[General]\n");
      write_file(flatpak / "global.ini", "[General]\n");
      const auto t = fs::last_write_time(usual / "global.ini");
      fs::last_write_time(flatpak / "global.ini", t);
      if (c.saved_last == Folder::usual)
        fs::last_write_time(usual / "global.ini", t + std::chrono::hours(1));
      if (c.saved_last == Folder::flatpak)
        fs::last_write_time(flatpak / "global.ini", t + std::chrono::hours(1));
    }
    std::vector<ObsProcessHints> running;
    for (const auto& make : c.running) running.push_back(make(home, usual, flatpak));

    const ObsFolderChoice got = choose_obs_config_dir(folders_on(env, c.platform), running);
    const fs::path expected = c.expect == Expect::usual     ? usual
                              : c.expect == Expect::flatpak ? flatpak
                                                            : folders_on(env, c.platform).usual;
    EXPECT_EQ(got.dir, expected);
    EXPECT_THAT(got.reason, HasSubstr(c.reason));
  }
}

// The user's own XDG_CONFIG_HOME moves the usual folder, never the Flatpak one, and user.ini
// (OBS 31) counts as a save as much as global.ini.
TEST(ChooseObsConfigDir, OwnXdgConfigHomeAndUserIni) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path usual = tmp / "cfg" / "obs-studio";
  const fs::path flatpak = home / ".var/app/com.obsproject.Studio/config/obs-studio";
  const Env env{{"HOME", home.string()}, {"XDG_CONFIG_HOME", (tmp / "cfg").string()}};
  write_file(usual / "global.ini", "[General]\n");
  write_file(flatpak / "global.ini", "[General]\n");
  write_file(usual / "user.ini", "[General]\n");
  const auto t = fs::last_write_time(flatpak / "global.ini");
  fs::last_write_time(usual / "global.ini", t - std::chrono::hours(1));
  fs::last_write_time(usual / "user.ini", t + std::chrono::hours(1));
  EXPECT_EQ(choose_obs_config_dir(folders_on(env, "linux"), {}).dir, usual);
  fs::last_write_time(usual / "user.ini", t - std::chrono::hours(1));
  EXPECT_EQ(choose_obs_config_dir(folders_on(env, "linux"), {}).dir, flatpak);
}

// A home reached through a link (/home -> /var/home on some systems): the running OBS's
// files show the resolved path.
TEST(ChooseObsConfigDir, OpenFilesBehindALinkedHome) {
  TempDir tmp;
  const fs::path real_home = tmp / "var" / "home" / "ana";
  fs::create_directories(real_home);
  fs::create_directory_symlink(tmp / "var" / "home", tmp / "home");
  const fs::path home = tmp / "home" / "ana";
  const Env env{{"HOME", home.string()}};
  const fs::path flatpak_real = real_home / ".var/app/com.obsproject.Studio/config/obs-studio";
  write_file(home / ".config" / "obs-studio" / "global.ini", "[General]\n");
  write_file(flatpak_real / "global.ini", "[General]\n");
  fs::last_write_time(home / ".config" / "obs-studio" / "global.ini",
                      fs::last_write_time(flatpak_real / "global.ini") + std::chrono::hours(1));
  const ObsFolderChoice got =
      choose_obs_config_dir(folders_on(env, "linux"), {open_in(flatpak_real)});
  EXPECT_EQ(got.dir, flatpak_obs_config_dir(env));
  EXPECT_THAT(got.reason, HasSubstr("has files open in it"));
}

TEST(ObsConfigDir, ByDefaultUnderXdgConfigHome) {
  TempDir dir;
  ScopedEnv x("XDG_CONFIG_HOME", (dir / "config").string());
  EXPECT_EQ(obs_config_dir(), dir / "config" / "obs-studio");
}

// Runs obs_running with only `bin` on the search path.
bool obs_running_with_path(const fs::path& bin) {
  ScopedEnv path("PATH", bin.string());
  return obs_running();
}

TEST(ObsRunning, AsksPgrepForTheWholeNameIgnoringCase) {
  TempDir dir;
  auto pgrep = [&](int status) {
    write_file(dir / "pgrep", "#!/bin/sh\necho \"$@\" > \"" + (dir / "args").string() +
                                  "\"\necho 1234\nexit " + std::to_string(status) + "\n");
    fs::permissions(dir / "pgrep", fs::perms::owner_all);
  };
  pgrep(0);
  EXPECT_TRUE(obs_running_with_path(dir.path()));
  EXPECT_EQ(read_file(dir / "args"), "-ix obs\n");
  pgrep(1);
  EXPECT_FALSE(obs_running_with_path(dir.path()));
  fs::remove(dir / "pgrep");
  EXPECT_FALSE(obs_running_with_path(dir.path()));  // no tool: not running, no error
}

}  // namespace
}  // namespace vextrel::desktop
