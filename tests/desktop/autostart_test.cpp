// The entries that start the program at log-in, as each system keeps them: the file forms
// written and removed for real in a temporary home, the Run value's text.
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_desktop/autostart.h"
#include "vextrel_platform/login_start.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::desktop::autostart {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using namespace login_start;

// `exec` goes in as it stands, so the caller passes the whole command, already quoted and escaped,
// with its arguments.
std::string desktop_entry(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Vextrel\nExec=" + exec + "\n";
}

// `program` is not escaped here: a path with & or < must be passed in its XML form, as the
// "R&amp;D" case does. The --background argument is a string of its own in the array, so the path
// needs no quotes even when it has spaces.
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

// The file form of `platform` ("darwin": the LaunchAgent; any other: the desktop entry),
// registered or removed as that system's start_at_login and stop_starting_at_login do, for
// `executable` or the running program.
void set_file_form(bool on, const std::string& platform,
                   const std::optional<fs::path>& executable = std::nullopt) {
  const bool agent = platform == "darwin";
  // The path is worked out the same way for both values of `on`, so a removal aims at the very
  // file that an earlier call wrote. On removal `text` stays empty.
  const fs::path path = agent ? launch_agent_path() : desktop_entry_path();
  std::string text;
  if (on) {
    const fs::path exe = executable ? *executable : executable_path();
    text = agent ? launch_agent_text(exe) : desktop_entry_text(exe);
  }
  set_entry_file(on, path, text);
}

TEST(Autostart, FileFormsAreWrittenExactlyAndRemoved) {
  // The path with special characters shows the two layers of escaping in a desktop entry. Quoting
  // the argument turns $ into \$, and the escaping of the value then doubles that backslash,
  // giving \\$. A backslash goes through both layers and ends as four, while % becomes %% because
  // a single one would start a field code. The LaunchAgent cases need XML escaping instead.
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
    // Unset, because a value from the environment of whoever runs the tests would move the desktop
    // entry out of the temporary home.
    ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    const fs::path file = home / c.file.string();

    set_file_form(false, c.platform, {c.exe});  // nothing there yet: no error
    // Another path is registered first, so the next call has to replace an existing entry and not
    // just create one.
    set_file_form(true, c.platform, {"/old/place/Vextrel"});
    set_file_form(true, c.platform, {c.exe});  // twice: one entry, with the current path
    EXPECT_EQ(read_file(file), c.content);
    // Counts everything in the folder, so a second entry or a leftover temporary file would fail
    // here too.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);

    set_file_form(false, c.platform, {c.exe});
    EXPECT_FALSE(fs::exists(file));
    // Removing once more, now after an entry has existed, must be as quiet as the removal at the
    // start.
    set_file_form(false, c.platform, {c.exe});
  }
}

TEST(Autostart, DesktopEntryFollowsXdgConfigHome) {
  TempDir home;
  // Nothing here creates "the home" or "my config", so writing the entry must also make the
  // missing folders above it.
  ScopedEnv h("HOME", path_utf8(home / "the home"));
  ScopedEnv u("USERPROFILE", path_utf8(home / "the home"));
  // An empty XDG_CONFIG_HOME counts as unset: both fall back to .config under the home folder.
  // Taken literally, it would give a path outside the temporary home.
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
    EXPECT_EQ(desktop_entry_path(), c.expected);
    // Writing and removing go through the same lookup as desktop_entry_path(), so this shows that
    // the file really lands in the expected place and leaves it again.
    set_file_form(true, "linux", {"/usr/bin/Vextrel"});
    EXPECT_EQ(read_file(c.expected), desktop_entry("\"/usr/bin/Vextrel\" --background"));
    set_file_form(false, "linux", {"/usr/bin/Vextrel"});
    EXPECT_FALSE(fs::exists(c.expected));
  }
}

TEST(Autostart, DefaultsToTheRunningExecutable) {
  const fs::path self = executable_path();
  EXPECT_TRUE(self.is_absolute()) << path_utf8(self);
  EXPECT_TRUE(fs::is_regular_file(self)) << path_utf8(self);
  // The running program is the test binary itself, so this name must change along with the name of
  // that binary. stem() drops the ".exe" that Windows adds.
  EXPECT_EQ(path_utf8(self.stem()), "desktop_tests");
  TempDir home;
  ScopedEnv h("HOME", path_utf8(home.path()));
  ScopedEnv u("USERPROFILE", path_utf8(home.path()));
  set_file_form(true, "darwin");  // the form that writes the path as it is
  EXPECT_EQ(read_file(home / "Library/LaunchAgents/com.vextrel.desktop.plist"),
            launch_agent(path_utf8(self)));
}

// Only the text of the command is compared, so this needs no registry. The quotes keep the space
// in "Program Files" from splitting the path, and the backslashes stay single, unlike in a desktop
// entry.
TEST(Autostart, WindowsFormIsTheQuotedExecutableAndBackground) {
  const fs::path exe = R"(C:\Program Files\Vextrel\Vextrel.exe)";
  EXPECT_EQ(run_key_command(exe), R"("C:\Program Files\Vextrel\Vextrel.exe" --background)");
}

TEST(Autostart, FailureToWritePassesToTheCaller) {
  TempDir home;
  // A plain file where the configuration folder belongs makes it impossible to create "autostart"
  // beneath it. Unlike a folder without write permission, this also stops a run as root.
  testing::write_file(home / "config", "a file, not a folder");
  ScopedEnv x("XDG_CONFIG_HOME", path_utf8(home / "config"));
  EXPECT_THROW(set_file_form(true, "linux", {"/usr/bin/Vextrel"}), fs::filesystem_error);
}

}  // namespace
}  // namespace vextrel::desktop::autostart
