// The Windows OBS plugin's installer (packaging/windows/vextrel-obs-plugin.nsi, built here with
// makensis from the installed layout of the Windows build) under Wine, each case in a fresh
// prefix: the silent install puts the plugin where OBS 28 and later load plugins for all
// users, the stand-in OBS (obs_host.exe of the Windows build) loads it from there and it runs
// the per-user Vextrel.exe against the local clip service, the silent uninstall leaves nothing
// of it, and neither changes anything while OBS holds the plugin.
//
// The test runs on Linux: makensis is a Linux program, and the installer writes HKLM and
// ProgramData, which only a prefix of the test's own may take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/local_service.h"
#include "support/media.h"
#include "support/monitored_process.h"
#include "support/temp_dir.h"
#include "support/wine_session.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LocalClipService;
using testing::MonitoredProcess;
using testing::TempDir;

const fs::path STAGE = VEXTREL_WINDOWS_STAGE;
const fs::path OBS_HOST = VEXTREL_WINDOWS_OBS_HOST;
const std::string WINDOWS_USER = "zoë";
const std::string VERSION = "9.8.7";
const std::string PLUGIN_DIR = "C:\\ProgramData\\obs-studio\\plugins\\vextrel-obs";
const std::string UNINSTALL_KEY =
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VextrelObsPlugin";
const int EXIT_OBS_RUNNING = 3;

// The files and folders below `root`, relative, sorted, with "/" between names.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  if (!fs::exists(root)) return names;
  for (const auto& e : fs::recursive_directory_iterator(root))
    names.push_back(fs::relative(e.path(), root).generic_string());
  std::sort(names.begin(), names.end());
  return names;
}

class PluginInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(which("wine")) << "Wine is not installed (scripts/setup installs it)";
    ASSERT_TRUE(which("makensis")) << "NSIS is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(STAGE / "obs-plugins" / "vextrel-obs" / "bin" / "64bit" /
                           "vextrel-obs.dll"))
        << STAGE << " holds no OBS plugin";
    ASSERT_TRUE(fs::exists(OBS_HOST)) << OBS_HOST;
    ProcessOptions o;
    o.timeout = 300;
    ProcessResult made = run_process(
        {"makensis", "-V2", "-DVERSION=" + VERSION, "-DSTAGE=" + path_utf8(STAGE),
         "-DOUTFILE=" + path_utf8(installer()),
         path_utf8(fs::path(VEXTREL_SOURCE_DIR) / "packaging" / "windows" /
                   "vextrel-obs-plugin.nsi")},
        o);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    fs::create_directories(dir_ / "home");
    std::string error;
    ASSERT_TRUE(testing::boot_wine_prefix(env(), error)) << error;
  }

  void TearDown() override { testing::stop_wine_prefix(env()); }

  std::vector<std::string> env() const {
    std::vector<std::string> e = testing::wine_environment(dir_.path(), WINDOWS_USER);
    e.push_back("VEXTREL_OBS_HOST_LOG=Z:" + path_utf8(dir_ / "obs.log"));
    e.push_back("VEXTREL_OBS_HOST_CONFIG=Z:" + path_utf8(dir_ / "obs-config"));
    e.push_back("VEXTREL_OBS_HOST_WAIT=600");
    if (!api_.empty()) e.push_back("VEXTREL_API=" + api_);
    return e;
  }

  fs::path installer() const { return dir_ / "vextrel-obs-plugin-setup.exe"; }
  fs::path drive_c() const { return dir_ / "prefix" / "drive_c"; }
  fs::path obs_studio() const { return drive_c() / "ProgramData" / "obs-studio"; }
  fs::path profile() const { return drive_c() / "users" / utf8_path(WINDOWS_USER); }
  std::string windows_profile() const { return "C:\\users\\" + WINDOWS_USER; }

  // Runs a Windows program under Wine to its end.
  ProcessResult wine(std::vector<std::string> args, double limit = 300) const {
    return testing::run_wine(std::move(args), env(), limit);
  }

  // The values of the plugin's uninstall key ("reg query"), by name; empty without the key.
  std::map<std::string, std::string> uninstall_entry() const {
    std::map<std::string, std::string> values;
    ProcessResult query = wine({"reg", "query", UNINSTALL_KEY});
    if (query.exit_code != 0) return values;
    std::istringstream lines(query.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // "    Name    REG_SZ    value"
      const auto type = line.find("    REG_");
      if (line.rfind("    ", 0) != 0 || type == std::string::npos) continue;
      const auto value = line.find("    ", type + 4);
      values[line.substr(4, type - 4)] =
          value == std::string::npos ? "" : line.substr(value + 4);
    }
    return values;
  }

  // The files the plugin should have in OBS's folder: the stage's plugin folder and the
  // uninstaller, below plugins/vextrel-obs.
  std::vector<std::string> wanted_tree() const {
    std::vector<std::string> wanted = {"plugins", "plugins/vextrel-obs",
                                       "plugins/vextrel-obs/uninstall.exe"};
    for (const std::string& name : tree(STAGE / "obs-plugins" / "vextrel-obs"))
      wanted.push_back("plugins/vextrel-obs/" + name);
    std::sort(wanted.begin(), wanted.end());
    return wanted;
  }

  // The stand-in OBS, from a folder of its own as `name` (with its obs.dll and
  // obs-frontend-api.dll), loading the installed module: the Windows command line, with
  // `steps` after the module.
  std::vector<std::string> host_command(const std::string& name,
                                        const std::vector<std::string>& steps) const {
    const fs::path folder = dir_ / "obs-studio-bin";
    fs::create_directories(folder);
    for (const char* dll : {"obs.dll", "obs-frontend-api.dll"})
      fs::copy_file(OBS_HOST.parent_path() / dll, folder / dll,
                    fs::copy_options::overwrite_existing);
    fs::copy_file(OBS_HOST, folder / name, fs::copy_options::overwrite_existing);
    fs::create_directories(dir_ / "obs-config");
    std::vector<std::string> args = {path_utf8(folder / name),
                                     PLUGIN_DIR + "\\bin\\64bit\\vextrel-obs.dll"};
    args.insert(args.end(), steps.begin(), steps.end());
    return args;
  }

  std::string log() const { return testing::read_file_or_empty(dir_ / "obs.log"); }

  TempDir dir_;
  std::string api_;
};

TEST_F(PluginInstaller, InstallsForAllUsersWhereOBSLoadsItAndUninstallsWithoutATrace) {
  ProcessResult install = wine({path_utf8(installer()), "/S"});
  ASSERT_EQ(install.exit_code, 0) << install.err;

  // Exactly the staged plugin folder and the uninstaller, in ProgramData's OBS plugin folder.
  EXPECT_EQ(tree(obs_studio()), wanted_tree());
  const fs::path installed_dll = obs_studio() / "plugins" / "vextrel-obs" / "bin" / "64bit" /
                                 "vextrel-obs.dll";
  EXPECT_EQ(testing::read_file_or_empty(installed_dll),
            testing::read_file(STAGE / "obs-plugins" / "vextrel-obs" / "bin" / "64bit" /
                               "vextrel-obs.dll"));
  const std::string uninstaller = PLUGIN_DIR + "\\uninstall.exe";
  std::map<std::string, std::string> entry = uninstall_entry();
  EXPECT_EQ(entry["DisplayName"], "Vextrel for OBS Studio");
  EXPECT_EQ(entry["DisplayVersion"], VERSION);
  EXPECT_EQ(entry["Publisher"], "Vextrel");
  EXPECT_EQ(entry["InstallLocation"], PLUGIN_DIR);
  EXPECT_EQ(entry["UninstallString"], "\"" + uninstaller + "\"");
  EXPECT_EQ(entry["QuietUninstallString"], "\"" + uninstaller + "\" /S");
  EXPECT_EQ(entry["NoModify"], "0x1");
  EXPECT_EQ(entry["NoRepair"], "0x1");

  // Vextrel for this Windows user as its own installer lays it out, linked to the local
  // clip service; a replay in the user's Videos folder.
  auto service = std::make_unique<LocalClipService>(
      dir_ / "service", std::vector<std::string>{"--ffmpeg-threads", "2"});
  api_ = service->api();
  const fs::path vextrel = profile() / "AppData" / "Local" / "Programs" / "Vextrel";
  fs::create_directories(vextrel);
  for (const char* part : {"bin", "share"})
    fs::copy(STAGE / part, vextrel / part, fs::copy_options::recursive);
  const std::string vextrel_exe =
      windows_profile() + "\\AppData\\Local\\Programs\\Vextrel\\bin\\Vextrel.exe";
  {
    MonitoredProcess link({"wine", vextrel_exe, "--link", "--no-browser"}, {env(), ""});
    auto code = link.next_line(300s);
    ASSERT_TRUE(code) << link.err();
    Json event = testing::parse_event_line(*code);
    ASSERT_EQ(event["event"], "code") << *code;
    ASSERT_EQ(service->approve(event["code"].get<std::string>()), "");
    auto linked = link.next_line(120s);
    ASSERT_TRUE(linked) << link.err();
    EXPECT_EQ(testing::parse_event_line(*linked)["event"], "linked") << *linked;
    EXPECT_EQ(link.wait(60s), 0);
  }
  fs::create_directories(profile() / "Videos");
  testing::make_clip(profile() / "Videos" / "Replay 2024-05-01 20-15-03.mp4", 8, {}, "320x180");
  const std::string replay = windows_profile() + "\\Videos\\Replay 2024-05-01 20-15-03.mp4";

  // The stand-in OBS loads the module from the installed folder, as OBS finds it there; a
  // saved replay runs the per-user Vextrel.exe, and its outcome reaches the user.
  ProcessResult host = wine(host_command("obs64.exe", {"hotkey", "replay=" + replay,
                                                       "wait=user: Your Short is ready"}),
                            900);
  const std::string text = log();
  ASSERT_EQ(host.exit_code, 0) << text << host.out << host.err;
  EXPECT_THAT(text, HasSubstr("host: LoadLibrary ok\n"));
  EXPECT_THAT(text, HasSubstr("host: obs_module_load true\n"));
  EXPECT_THAT(text, HasSubstr("obs_hotkey_register_frontend vextrel.clip_that "));
  EXPECT_THAT(text, HasSubstr("obs_frontend_add_tools_menu_item "));
  EXPECT_THAT(text, HasSubstr("host: hotkey pressed\n"));
  EXPECT_THAT(text, HasSubstr("[vextrel-obs] using " + vextrel_exe + "\n"));
  EXPECT_THAT(text, HasSubstr("[vextrel-obs] user: Your Short is ready: " + windows_profile() +
                              "\\Videos\\Vextrel\\formatted\\"));
  EXPECT_THAT(text, HasSubstr("host: saw user: Your Short is ready"));
  std::vector<fs::path> clips;
  for (const auto& e : fs::directory_iterator(profile() / "Videos" / "Vextrel" / "formatted"))
    if (e.path().extension() == ".mp4") clips.push_back(e.path());
  EXPECT_FALSE(clips.empty()) << text;

  // The uninstall entry's own command; the uninstaller runs from a copy of itself in the temp
  // folder (so that it can remove itself), which ends with the prefix's last program.
  ASSERT_EQ(entry["QuietUninstallString"].rfind("\"" + uninstaller + "\" ", 0), 0u);
  ProcessResult uninstall = wine({uninstaller, "/S"});
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.err;
  ProcessOptions o;
  o.timeout = 120;
  o.env_overrides = env();
  run_process({"wineserver", "--wait"}, o);
  EXPECT_EQ(tree(obs_studio()), std::vector<std::string>{"plugins"});
  EXPECT_TRUE(uninstall_entry().empty());
  // Vextrel itself is not the plugin's to remove.
  EXPECT_TRUE(fs::exists(vextrel / "bin" / "Vextrel.exe"));
}

// While a program holds the installed plugin, the silent installer and uninstaller change
// nothing and end with EXIT_OBS_RUNNING: OBS Studio by its process name, and any other
// program that has the module loaded by the module's file.
TEST_F(PluginInstaller, NeitherChangesThePluginWhileOBSHoldsIt) {
  ProcessResult first = wine({path_utf8(installer()), "/S"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::vector<std::string> installed = tree(obs_studio());
  for (const char* name : {"obs64.exe", "streaming-host.exe"}) {
    SCOPED_TRACE(name);
    fs::remove(dir_ / "obs.log");
    std::vector<std::string> command = host_command(name, {"wait=test: quit"});
    command.insert(command.begin(), "wine");
    MonitoredProcess host(command, {env(), ""});
    const auto end = std::chrono::steady_clock::now() + 300s;
    while (log().find("host: obs_module_load true\n") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(100ms);
    ASSERT_THAT(log(), HasSubstr("host: obs_module_load true\n"));

    EXPECT_EQ(wine({path_utf8(installer()), "/S"}).exit_code, EXIT_OBS_RUNNING);
    // In place (_?=), so that its own exit status is the uninstall's.
    EXPECT_EQ(wine({PLUGIN_DIR + "\\uninstall.exe", "/S", "_?=" + PLUGIN_DIR}).exit_code,
              EXIT_OBS_RUNNING);
    EXPECT_EQ(tree(obs_studio()), installed);
    EXPECT_FALSE(uninstall_entry().empty());

    std::ofstream(dir_ / "obs.log", std::ios::app) << "test: quit\n";
    EXPECT_EQ(host.wait(300s), 0) << log();
  }
  // Once OBS is gone, the installer runs again.
  EXPECT_EQ(wine({path_utf8(installer()), "/S"}).exit_code, 0);
  EXPECT_EQ(tree(obs_studio()), installed);
}

}  // namespace
}  // namespace vextrel
