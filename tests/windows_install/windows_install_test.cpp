// The Windows installer (packaging/windows/vextrel.nsi, made by scripts/package-windows) under
// Wine, each case in a fresh prefix whose Windows user's name is not ASCII: a silent install
// and what it leaves, the first start with nothing but the installer run, an upgrade while the
// service runs (and one that the service does not let happen), and the uninstaller.
//
// The test itself runs on Linux: it makes the replay with Linux's FFmpeg, reads the results
// with Linux's ffprobe, and runs the installers and the installed programs through Wine. Every
// case starts the local clip service on its fixed port (8765, the Windows build's built-in
// origin), so CMake runs them one at a time.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"
#include "support/monitored_process.h"
#include "support/wait.h"
#include "support/temp_dir.h"
#include "support/wine_session.h"
#include "support/xvfb.h"
#include "vextrel_client/json_out.h"
#include "vextrel_client/unicode.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MonitoredProcess;
using testing::TempDir;

const std::string WINDOWS_USER = "zoë";
const std::string INSTALLER = VEXTREL_WINDOWS_INSTALLER;
const std::string OLD_INSTALLER = VEXTREL_WINDOWS_INSTALLER_OLD;
const std::string NEW_VERSION = VEXTREL_WINDOWS_INSTALLER_VERSION;
const std::string UNINSTALL_KEY =
    R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vextrel)";
const std::string RUN_KEY = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
const int SERVICE_PORT = 8765;  // the Windows build's built-in origin, http://127.0.0.1:8765

// The words of a Windows command line as the registry holds it: "quoted" or bare words.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      const size_t end = line.find('"', i + 1);
      word = line.substr(i + 1, end - i - 1);
      i = end == std::string::npos ? line.size() : end + 1;
    } else {
      const size_t end = line.find(' ', i);
      word = line.substr(i, end - i);
      i = end == std::string::npos ? line.size() : end;
    }
    words.push_back(word);
  }
  return words;
}

// A .reg file's UTF-16 (little-endian, with a byte order mark) as UTF-8.
std::string utf16le_to_utf8(const std::string& bytes) {
  std::u32string text;
  auto unit = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c == 0xFEFF) continue;
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    }
    text += c;
  }
  return encode_utf8(text);
}

// The first video stream's size, read with Linux's ffprobe.
std::pair<int, int> picture_size(const fs::path& file) {
  ProcessOptions o;
  o.timeout = 60;
  ProcessResult run =
      run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=width,height", "-of", "json", path_utf8(file)},
                  o);
  Json info = parse_json_or_discarded(run.out);
  if (run.exit_code != 0 || !info.is_object() || !info.contains("streams") ||
      info["streams"].empty())
    return {0, 0};
  return {info["streams"][0].value("width", 0), info["streams"][0].value("height", 0)};
}

class WindowsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(which("wine")) << "Wine is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(INSTALLER)) << INSTALLER;
    // The built-in origin's port is the service's: nothing else may hold it.
    ASSERT_FALSE(testing::LoopbackSocket(SERVICE_PORT, 5).connected())
        << "another program listens on 127.0.0.1:" << SERVICE_PORT;
    fs::create_directories(dir_ / "home");
    std::string error;
    ASSERT_TRUE(testing::boot_wine_prefix(env(), error)) << error;
  }

  void TearDown() override { log_off(); }

  // Wine's own programs only on the Windows programs' path, and no VEXTREL_API: the programs
  // use their built-in origin, the local service. A display of their own: without one Wine
  // makes no windows, and the installer finds the tray and the service by theirs.
  std::vector<std::string> env() const {
    std::vector<std::string> e = testing::wine_environment(dir_.path(), WINDOWS_USER);
    for (std::string& v : e)
      if (v.rfind("DISPLAY=", 0) == 0) v = "DISPLAY=" + display_.display();
    e.push_back("WINEPATH=");
    e.push_back("VEXTREL_API");
    return e;
  }

  ProcessResult wine(std::vector<std::string> args, double limit = 180) const {
    return testing::run_wine(std::move(args), env(), limit);
  }

  // Waits until every program of the prefix has ended (the uninstaller runs from a copy of
  // itself and returns at once).
  void wait_for_prefix() const {
    ProcessOptions o;
    o.timeout = 180;
    o.env_overrides = env();
    run_process({"wineserver", "--wait"}, o);
  }

  // Ends every program of the prefix, as logging off does. Wine's programs end a moment after
  // its server, so this waits until none holds the service's port any more.
  void log_off() {
    testing::stop_wine_prefix(env());
    service_.reset();
    testing::wait_until(30s, [] { return !testing::LoopbackSocket(SERVICE_PORT, 5).connected(); });
  }

  // Runs a Windows program that starts others which run on (the installer starts the
  // service): its exit status. Their output goes nowhere, not into a pipe that they would
  // hold open after it ended.
  int run_detached(const std::vector<std::string>& args) const {
    std::vector<std::string> command = {"sh", "-c", "exec wine \"$@\" >/dev/null 2>&1", "sh"};
    command.insert(command.end(), args.begin(), args.end());
    ProcessOptions o;
    o.timeout = 180;
    o.env_overrides = env();
    return run_process(command, o).exit_code;
  }

  // Runs an installer silently: its exit status.
  int install(const std::string& installer) const { return run_detached({installer, "/S"}); }

  // The values of a key of the prefix's registry, as `reg export` writes them (a UTF-16 .reg
  // file; reg query would print them in the console's OEM code page): strings as they are,
  // DWORDs as "dword:0000000N". Nothing when the key does not exist.
  std::optional<std::map<std::string, std::string>> reg_key(const std::string& key) const {
    const fs::path file = dir_ / "export.reg";
    std::string windows_file = "Z:" + file.string();
    std::replace(windows_file.begin(), windows_file.end(), '/', '\\');
    std::error_code ignored;
    fs::remove(file, ignored);
    if (wine({"reg", "export", key, windows_file, "/y"}, 60).exit_code != 0) return std::nullopt;
    std::map<std::string, std::string> values;
    std::istringstream lines(utf16le_to_utf8(testing::read_file(file)));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() < 2 || line[0] != '"') continue;
      // "name"="text with \\ and \" escaped" or "name"=dword:00000001
      std::string name, data;
      size_t i = 1;
      for (; i < line.size() && line[i] != '"'; ++i) name += line[i];
      i += 2;  // the closing quote and '='
      if (i < line.size() && line[i] == '"') {
        for (++i; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) ++i;
          data += line[i];
        }
      } else if (i < line.size()) {
        data = line.substr(i);
      }
      values[name] = data;
    }
    return values;
  }
  std::optional<std::string> reg_value(const std::string& key, const std::string& name) const {
    const auto values = reg_key(key);
    if (!values || !values->count(name)) return std::nullopt;
    return values->at(name);
  }
  void set_reg_value(const std::string& key, const std::string& name, const std::string& data) {
    ASSERT_EQ(wine({"reg", "add", key, "/v", name, "/d", data, "/f"}, 60).exit_code, 0);
  }

  fs::path profile() const {
    return dir_ / "prefix" / "drive_c" / "users" / utf8_path(WINDOWS_USER);
  }
  fs::path install_dir() const { return profile() / "AppData" / "Local" / "Programs" / "Vextrel"; }
  fs::path start_menu_entry() const {
    return profile() / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
           "Vextrel.lnk";
  }
  fs::path service_data() const { return profile() / "AppData" / "Local" / "vextrel-service"; }
  fs::path settings_dir() const { return profile() / "AppData" / "Roaming" / "Vextrel"; }
  std::string windows_profile() const { return "C:\\users\\" + WINDOWS_USER; }
  std::string windows_install_dir() const {
    return windows_profile() + "\\AppData\\Local\\Programs\\Vextrel";
  }
  std::string installed(const std::string& program) const {
    return windows_install_dir() + "\\bin\\" + program;
  }

  // Waits until the service answers on the built-in origin's port and its log says so.
  bool service_listens() const {
    const fs::path log = service_data() / "service.log";
    for (int i = 0; i < 600; ++i) {
      std::error_code ignored;
      if (testing::LoopbackSocket(SERVICE_PORT, 5).connected() && fs::exists(log, ignored) &&
          testing::read_file(log).find("listening on http://127.0.0.1:8765") != std::string::npos)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Starts the service as the log-in does: the command line of its Run-key value.
  void start_service_as_at_log_in() {
    const auto command = reg_value(RUN_KEY, "VextrelService");
    ASSERT_TRUE(command) << "no Run value for the service";
    std::vector<std::string> args = split_command_line(*command);
    args.insert(args.begin(), "wine");
    service_ = std::make_unique<MonitoredProcess>(args, MonitoredProcess::Options{env(), ""});
    ASSERT_TRUE(service_listens()) << "the service did not start: " << service_->err();
  }

  // The files that are the program: what the installer writes into its folder.
  static std::vector<std::string> program_files() {
    return {"bin/Vextrel.exe",
            "bin/vextrel-service.exe",
            "bin/vextrel-servicew.exe",
            "bin/vextrel-meld.exe",
            "share/vextrel/ffmpeg/ffmpeg.exe",
            "share/vextrel/ffmpeg/ffprobe.exe",
            "share/vextrel/licenses/SOURCES.txt",
            "uninstall.exe"};
  }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f) << file;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  TempDir dir_;
  testing::Xvfb display_;
  std::unique_ptr<MonitoredProcess> service_;
};

TEST_F(WindowsInstall, ASilentInstallPutsTheProgramItsEntriesAndTheServiceInPlace) {
  ASSERT_EQ(install(INSTALLER), 0);

  for (const std::string& file : program_files())
    EXPECT_TRUE(fs::is_regular_file(install_dir() / file)) << file;
  EXPECT_FALSE(fs::exists(install_dir() / "obs-plugins"));
  EXPECT_TRUE(fs::is_regular_file(start_menu_entry()));

  const std::string dir = windows_install_dir();
  struct Value {
    const char* name;
    std::string data;
  };
  const auto entry = reg_key(UNINSTALL_KEY);
  ASSERT_TRUE(entry) << "no uninstall entry";
  for (const Value& v :
       std::vector<Value>{{"DisplayName", "Vextrel"},
                          {"DisplayVersion", NEW_VERSION},
                          {"Publisher", "Vextrel"},
                          {"InstallLocation", dir},
                          {"DisplayIcon", "\"" + dir + "\\bin\\Vextrel.exe\",0"},
                          {"UninstallString", "\"" + dir + "\\uninstall.exe\""},
                          {"QuietUninstallString", "\"" + dir + "\\uninstall.exe\" /S"},
                          {"NoModify", "dword:00000001"},
                          {"NoRepair", "dword:00000001"}})
    EXPECT_EQ(entry->count(v.name) ? entry->at(v.name) : "(none)", v.data) << v.name;
  ASSERT_TRUE(entry->count("EstimatedSize"));
  EXPECT_GT(std::stoul(entry->at("EstimatedSize").substr(6), nullptr, 16), 1000u);  // KiB
  EXPECT_EQ(reg_value(RUN_KEY, "VextrelService"),
            "\"" + dir + "\\bin\\vextrel-servicew.exe\" serve --log \"" + windows_profile() +
                "\\AppData\\Local\\vextrel-service\\service.log\"");
  // The tray's own "Start with computer" is the user's choice, made in the tray.
  EXPECT_EQ(reg_value(RUN_KEY, "Vextrel"), std::nullopt);

  // The installer started the service: the programs reach it at their built-in origin.
  EXPECT_TRUE(service_listens());
  ProcessResult version = wine({installed("Vextrel.exe"), "--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, "Vextrel Desktop " + NEW_VERSION + "\n");
  auto [rc, status] =
      testing::run_events({"wine", installed("Vextrel.exe"), "--status"}, env(), 120s);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].dump(), R"({"event":"status","linked":false})");
}

TEST_F(WindowsInstall, TheFirstStartAfterTheInstallerMakesAShortWithTheLocalService) {
  ASSERT_EQ(install(INSTALLER), 0);
  // A log-off and a log-in: the Run value starts the windowed service.
  log_off();
  start_service_as_at_log_in();

  // Sign-in at the built-in origin, approved with the installed service's own command.
  {
    MonitoredProcess link({"wine", installed("Vextrel.exe"), "--link", "--no-browser"},
                          {env(), ""});
    auto first = link.next_line(300s);
    ASSERT_TRUE(first) << link.err();
    Json code = testing::parse_event_line(*first);
    ASSERT_EQ(code["event"], "code") << *first;
    EXPECT_EQ(code["url"].get<std::string>().rfind("http://127.0.0.1:8765/", 0), 0u) << *first;
    ProcessResult approve =
        wine({installed("vextrel-service.exe"), "approve", code["code"].get<std::string>()});
    ASSERT_EQ(approve.exit_code, 0) << approve.out << approve.err;
    auto last = link.next_line(120s);
    ASSERT_TRUE(last) << link.err();
    EXPECT_EQ(testing::parse_event_line(*last)["event"], "linked") << *last;
    EXPECT_EQ(link.wait(60s), 0);
  }

  const std::string replay_name = "Replay Zoë ビデオ.mp4";
  {
    fs::create_directories(profile() / "Videos");
    ProcessOptions o;
    o.timeout = 120;
    ProcessResult made = run_process({"ffmpeg",
                                      "-nostdin",
                                      "-v",
                                      "error",
                                      "-y",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc2=size=640x360:rate=30:duration=10",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=440:duration=10",
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "ultrafast",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-c:a",
                                      "aac",
                                      path_utf8(profile() / "Videos" / utf8_path(replay_name))},
                                     o);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  auto [rc, events] =
      testing::run_events({"wine", installed("Vextrel.exe"), "--process",
                           windows_profile() + "\\Videos\\" + replay_name, "--seconds", "10"},
                          env(), 600s);
  std::string all;
  for (const Json& e : events) all += e.dump() + "\n";
  ASSERT_EQ(rc, 0) << all;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "done") << all;
  ASSERT_FALSE(events.back()["formatted"].empty()) << all;
  for (const auto& e : fs::directory_iterator(profile() / "Videos" / "Vextrel" / "formatted"))
    if (e.path().extension() == ".mp4") {
      EXPECT_EQ(picture_size(e.path()), std::make_pair(1080, 1920)) << path_utf8(e.path());
    }
}

TEST_F(WindowsInstall, AnUpgradeStopsTheRunningServiceAndKeepsSettingsAndData) {
  ASSERT_FALSE(OLD_INSTALLER.empty()) << "no older installer (VEXTREL_WINDOWS_INSTALLER_OLD)";
  ASSERT_EQ(install(OLD_INSTALLER), 0);
  EXPECT_EQ(reg_value(UNINSTALL_KEY, "DisplayVersion"), "1.0.1");
  // Started at log-in, so that the test sees it end.
  log_off();
  start_service_as_at_log_in();
  // The user's settings, device record, "Start with computer" and a file of their own in the
  // program's folder.
  const std::string settings = "{\"seconds\": 45}\r\n";
  const std::string device = "{\"login\": \"zoë\", \"token\": \"t0k3n\"}\n";
  write(settings_dir() / "desktop.json", settings);
  write(settings_dir() / "device.json", device);
  write(install_dir() / "bin" / "notes.txt", "mine\n");
  set_reg_value(RUN_KEY, "Vextrel", "\"" + installed("Vextrel.exe") + "\" --background");
  ASSERT_TRUE(fs::exists(service_data() / "service.db"));

  // A service that does not quit (stopped here, so that it answers nothing): the silent
  // installer gives up after its wait, with exit code 2, and changes nothing.
  service_->send_signal(SIGSTOP);
  EXPECT_EQ(install(INSTALLER), 2);
  service_->send_signal(SIGCONT);
  EXPECT_EQ(reg_value(UNINSTALL_KEY, "DisplayVersion"), "1.0.1");

  ASSERT_EQ(install(INSTALLER), 0);
  // The running service was asked to quit and did, as after Ctrl-C.
  EXPECT_EQ(service_->wait(30s), 0) << service_->err();

  EXPECT_EQ(reg_value(UNINSTALL_KEY, "DisplayVersion"), NEW_VERSION);
  ProcessResult version = wine({installed("Vextrel.exe"), "--version"});
  EXPECT_EQ(version.out, "Vextrel Desktop " + NEW_VERSION + "\n");
  for (const std::string& file : program_files())
    EXPECT_TRUE(fs::is_regular_file(install_dir() / file)) << file;
  EXPECT_EQ(testing::read_file(settings_dir() / "desktop.json"), settings);
  EXPECT_EQ(testing::read_file(settings_dir() / "device.json"), device);
  EXPECT_EQ(testing::read_file(install_dir() / "bin" / "notes.txt"), "mine\n");
  EXPECT_TRUE(fs::exists(service_data() / "service.db"));
  EXPECT_TRUE(reg_value(RUN_KEY, "Vextrel"));
  // And the new version's service runs.
  EXPECT_TRUE(service_listens());
}

TEST_F(WindowsInstall, TheUninstallerRemovesTheProgramAndLeavesTheUsersData) {
  ASSERT_EQ(install(INSTALLER), 0);
  ASSERT_TRUE(service_listens());
  set_reg_value(RUN_KEY, "Vextrel", "\"" + installed("Vextrel.exe") + "\" --background");
  set_reg_value(RUN_KEY, "Another program", "C:\\other.exe");
  const std::string settings = "{\"seconds\": 45}\r\n";
  write(settings_dir() / "desktop.json", settings);
  const fs::path clip = profile() / "Videos" / "Vextrel" / "formatted" / "clip.mp4";
  write(clip, "not really a clip");

  // As the system's "Installed apps" does it: the quiet uninstall command line. The
  // uninstaller runs on from a copy of itself; the prefix ends once it has.
  const auto command = reg_value(UNINSTALL_KEY, "QuietUninstallString");
  ASSERT_TRUE(command);
  EXPECT_EQ(run_detached(split_command_line(*command)), 0);
  wait_for_prefix();

  EXPECT_FALSE(fs::exists(install_dir())) << "the program's folder is left";
  EXPECT_TRUE(fs::is_directory(install_dir().parent_path()));
  EXPECT_FALSE(fs::exists(start_menu_entry()));
  EXPECT_EQ(reg_key(UNINSTALL_KEY), std::nullopt);
  EXPECT_EQ(reg_value(RUN_KEY, "VextrelService"), std::nullopt);
  EXPECT_EQ(reg_value(RUN_KEY, "Vextrel"), std::nullopt);
  EXPECT_EQ(reg_value(RUN_KEY, "Another program"), "C:\\other.exe");
  // What is the user's stays.
  EXPECT_EQ(testing::read_file(settings_dir() / "desktop.json"), settings);
  EXPECT_TRUE(fs::exists(clip));
  EXPECT_TRUE(fs::exists(service_data() / "service.db"));
  EXPECT_TRUE(fs::exists(service_data() / "service.log"));
}

}  // namespace
}  // namespace vextrel
