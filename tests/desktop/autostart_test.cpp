/*
 * Checks that set_enabled writes, replaces and removes the autostart entry in the form that
 * belongs to a platform name. The name is passed as an argument, so one machine can test the
 * Linux, macOS and Windows forms. For the file forms, environment variables point the home and
 * config folders into a temporary directory, and the resulting file is compared as a whole. For
 * the Windows form, FakeRegistry takes the place of the registry and keeps its values in maps that
 * the test can read afterwards.
 */
#include "vextrel_desktop/autostart.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::desktop::autostart {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// The text goes in as it is, so callers pass the complete command, already quoted and escaped,
// with its --background argument.
std::string desktop_entry(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Vextrel\nExec=" + exec + "\n";
}

// The program must already be escaped for XML. Tests compare the whole text, so even the line
// breaks have to match.
std::string launch_agent(const std::string& program) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict><key>Label</key><string>com.vextrel.desktop</string>\n"
         "<key>ProgramArguments</key><array><string>" +
         program +
         "</string><string>--background</string></array>\n"
         "<key>RunAtLoad</key><true/></dict></plist>\n";
}

TEST(Autostart, FileFormsAreWrittenExactlyAndRemoved) {
  // The path with special characters shows the double escaping of Exec, which is read once as a
  // desktop entry string and once as a quoted argument: $ becomes \\$, a single backslash becomes
  // four, and % is doubled because it starts a field code. The plist needs no quotes around a path
  // with spaces, since the program is an array element of its own, but & and the angle brackets
  // become entities.
  struct Case {
    std::string platform;
    fs::path exe;
    fs::path file;  // under the temporary home
    std::string content;
  } cases[] = {
      {"linux", "/opt/My Apps/Vextrel", ".config/autostart/vextrel.desktop",
       desktop_entry("\"/opt/My Apps/Vextrel\" --background")},
      {"freebsd", "/usr/local/bin/Vextrel", ".config/autostart/vextrel.desktop",
       desktop_entry("\"/usr/local/bin/Vextrel\" --background")},
      {"linux", "/opt/a$b\"c`d\\e%f/Vextrel", ".config/autostart/vextrel.desktop",
       desktop_entry(R"("/opt/a\\$b\\"c\\`d\\\\e%%f/Vextrel" --background)")},
      {"darwin", "/Applications/Vextrel Desktop.app/Contents/MacOS/Vextrel",
       "Library/LaunchAgents/com.vextrel.desktop.plist",
       launch_agent("/Applications/Vextrel Desktop.app/Contents/MacOS/Vextrel")},
      {"darwin", "/Apps/R&D <x>/Vextrel", "Library/LaunchAgents/com.vextrel.desktop.plist",
       launch_agent("/Apps/R&amp;D &lt;x&gt;/Vextrel")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + path_utf8(c.exe));
    TempDir home;
    // The home folder as each system reads it.
    ScopedEnv h("HOME", path_utf8(home.path()));
    ScopedEnv u("USERPROFILE", path_utf8(home.path()));
    // A value inherited from the user's session would move the desktop entry away from .config
    // under the temporary home.
    ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    const fs::path file = home / c.file.string();

    set_enabled(false, c.platform, {c.exe});  // nothing there yet: no error
    // Leaves an entry with an outdated path, so the next call has to replace it and not just
    // notice that a file exists.
    set_enabled(true, c.platform, {"/old/place/Vextrel"});
    set_enabled(true, c.platform, {c.exe});  // twice: one entry, with the current path
    EXPECT_EQ(read_file(file), c.content);
    // Counts what is in the folder, which would reveal a second entry or a leftover temporary
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);

    set_enabled(false, c.platform, {c.exe});
    EXPECT_FALSE(fs::exists(file));
    set_enabled(false, c.platform, {c.exe});
  }
}

TEST(Autostart, DesktopEntryFollowsXdgConfigHome) {
  TempDir home;
  // Neither this folder nor the config folder below exists yet, so set_enabled has to create the
  // missing parents.
  ScopedEnv h("HOME", path_utf8(home / "the home"));
  ScopedEnv u("USERPROFILE", path_utf8(home / "the home"));
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  } cases[] = {
      {path_utf8(home / "my config"), home / "my config/autostart/vextrel.desktop"},
      {"", home / "the home/.config/autostart/vextrel.desktop"},
      {std::nullopt, home / "the home/.config/autostart/vextrel.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    // The path is checked by itself first, then by finding the file that set_enabled writes at the
    // same place.
    EXPECT_EQ(desktop_entry_path(), c.expected);
    set_enabled(true, "linux", {"/usr/bin/Vextrel"});
    EXPECT_EQ(read_file(c.expected), desktop_entry("\"/usr/bin/Vextrel\" --background"));
    set_enabled(false, "linux", {"/usr/bin/Vextrel"});
    EXPECT_FALSE(fs::exists(c.expected));
  }
}

TEST(Autostart, DefaultsToTheRunningExecutable) {
  const fs::path self = executable_path();
  EXPECT_TRUE(self.is_absolute()) << path_utf8(self);
  EXPECT_TRUE(fs::is_regular_file(self)) << path_utf8(self);
  // stem() drops an .exe ending, so one name fits all systems.
  EXPECT_EQ(path_utf8(self.stem()), "desktop_tests");
  TempDir home;
  ScopedEnv h("HOME", path_utf8(home.path()));
  ScopedEnv u("USERPROFILE", path_utf8(home.path()));
  set_enabled(true, "darwin");  // the form that writes the path as it is
  // The path goes into the expected text unescaped, so this holds only while the build folder's
  // path contains no &, < or >.
  EXPECT_EQ(read_file(home / "Library/LaunchAgents/com.vextrel.desktop.plist"),
            launch_agent(path_utf8(self)));
}

// A stand-in for the per-user registry that records what the code does with it.
class FakeRegistry : public Registry {
 public:
  // Maps a subkey to its values, and a value's name to its data. A test must add the subkey itself
  // before it can be opened.
  std::map<std::string, std::map<std::string, std::string>> keys;
  // Makes set_string and delete_value throw, while opening a key still works.
  bool fail_writes = false;
  // Counts the Key objects alive: the constructor adds one and the destructor takes one away, so
  // zero means that no key was left open.
  int open_keys = 0;

  // Holds references into the FakeRegistry, so a key must not outlive the registry or the map
  // entry it was opened on. Writes land directly in that entry.
  class Key : public RegistryKey {
   public:
    Key(FakeRegistry& r, std::map<std::string, std::string>& values) : r_(r), values_(values) {
      ++r_.open_keys;
    }
    ~Key() override { --r_.open_keys; }
    void set_string(const std::string& name, const std::string& data) override {
      if (r_.fail_writes) throw std::runtime_error("access denied");
      values_[name] = data;
    }
    // The result tells whether there was a value to delete; a missing one gives false, not an
    // error.
    bool delete_value(const std::string& name) override {
      if (r_.fail_writes) throw std::runtime_error("access denied");
      return values_.erase(name) > 0;
    }

   private:
    FakeRegistry& r_;
    std::map<std::string, std::string>& values_;
  };

  std::unique_ptr<RegistryKey> open_current_user_key(const std::string& subkey) override {
    auto it = keys.find(subkey);
    // A missing subkey is an error and is not created on the way.
    if (it == keys.end()) throw std::runtime_error("no such key: " + subkey);
    return std::make_unique<Key>(*this, it->second);
  }
};

TEST(Autostart, WindowsFormSetsAndDeletesTheRunValue) {
  const std::string run = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
  const fs::path exe = R"(C:\Program Files\Vextrel\Vextrel.exe)";
  FakeRegistry registry;
  // A value of another program, which must survive both enabling and disabling.
  registry.keys[run] = {{"Other", "keep me"}};

  for (std::string platform : {"win32", "windows"}) {
    SCOPED_TRACE(platform);
    set_enabled(false, platform, {exe, &registry});  // nothing there yet: no error
    set_enabled(true, platform, {exe, &registry});
    set_enabled(true, platform, {exe, &registry});
    EXPECT_EQ(registry.keys[run].at("Vextrel"),
              R"("C:\Program Files\Vextrel\Vextrel.exe" --background)");
    // Other and Vextrel make two: enabling twice has not added a second value.
    EXPECT_EQ(registry.keys[run].size(), 2u);
    set_enabled(false, platform, {exe, &registry});
    EXPECT_EQ(registry.keys[run], (std::map<std::string, std::string>{{"Other", "keep me"}}));
  }
  EXPECT_EQ(registry.open_keys, 0);

  // Failures pass to the caller and the key is closed all the same.
  registry.fail_writes = true;
  // The key opens and the write then throws, so the count below shows whether the key is released
  // while the exception unwinds.
  EXPECT_THROW(set_enabled(true, "win32", {exe, &registry}), std::runtime_error);
  EXPECT_THROW(set_enabled(false, "win32", {exe, &registry}), std::runtime_error);
  EXPECT_EQ(registry.open_keys, 0);
  // Has no subkeys at all, so here the opening itself fails.
  FakeRegistry no_run_key;
  EXPECT_THROW(set_enabled(true, "win32", {exe, &no_run_key}), std::runtime_error);
}

TEST(Autostart, FailureToWritePassesToTheCaller) {
  TempDir home;
  // A regular file stands where the config folder should be, so no autostart folder can be made
  // beneath it.
  testing::write_file(home / "config", "a file, not a folder");
  ScopedEnv x("XDG_CONFIG_HOME", path_utf8(home / "config"));
  EXPECT_THROW(set_enabled(true, "linux", {"/usr/bin/Vextrel"}), fs::filesystem_error);
}

}  // namespace
}  // namespace vextrel::desktop::autostart
