// "Vextrel --clip" under Wine: it asks the tray program of the same Wine session, through the
// application channel, to run Clip that. With no tray it says so and fails; with one it ends
// at once and silently, and the tray clips. Here nothing answers on OBS's or Meld's port, so
// the tray's Clip that ends in its notice "Start OBS or Meld Studio first", which the tray also
// writes to its console.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"

namespace vextrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::wait_until;

const std::string CLIP_THAT_RAN = "Vextrel: Start OBS or Meld Studio first\n";

std::string vextrel_exe() {
  return path_utf8(testing::binary_dir() / "desktop" / "Vextrel.exe");
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An environment entry of this process for the test's length (the tray program inherits it).
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value)
      : name_(name), old_(environment_value(name)) {
    set_environment_value(name, value);
  }
  ~ScopedEnv() { set_environment_value(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

ProcessResult clip_command() {
  ProcessOptions o;
  o.timeout = 60;
  return run_process({vextrel_exe(), "--clip"}, o);
}

bool channel_served() {
  return ::FindWindowExW(HWND_MESSAGE, nullptr, L"VextrelAppChannel", nullptr) != nullptr;
}

TEST(ClipCommandWin32, AsksTheRunningTrayToClip) {
  TempDir tmp;
  // The tray's settings of its own: OBS and Meld on port 9 of loopback, where nothing answers.
  testing::write_file(tmp / "appdata" / "Vextrel" / "desktop.json",
                      R"({"obs_port": 9, "meld_port": 9})");
  ScopedEnv appdata("APPDATA", path_utf8(tmp / "appdata"));
  ScopedEnv api("VEXTREL_API", "http://127.0.0.1:9");
  ScopedEnv no_autostart("VEXTREL_NO_AUTOSTART", "1");

  // No tray: an error and status 1, and no tray of its own.
  ASSERT_FALSE(channel_served()) << "another tray runs in this Wine session";
  ProcessResult alone = clip_command();
  EXPECT_EQ(alone.exit_code, 1);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err,
            "Vextrel: no Vextrel tray app runs in this desktop session. Start Vextrel first; then "
            "Vextrel --clip asks it to clip.\n");
  EXPECT_FALSE(channel_served());

  ChildProcess tray({vextrel_exe(), "--background"}, tmp / "tray.out", tmp / "tray.err");
  std::string out;
  auto read = [&] {
    out += tray.read_output();
    return out;
  };
  ASSERT_TRUE(wait_until(60s, [&] { return channel_served() || tray.poll(); }) &&
              channel_served())
      << "the tray serves no channel; output:\n"
      << read();
  EXPECT_EQ(count(read(), CLIP_THAT_RAN), 0u) << out;

  for (size_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE("request " + std::to_string(n));
    ProcessResult asked = clip_command();
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_EQ(asked.out + asked.err, "");
    EXPECT_TRUE(wait_until(30s, [&] { return count(read(), CLIP_THAT_RAN) == n; }))
        << "Vextrel --clip did not run Clip that; the tray's output:\n"
        << out;
  }
  EXPECT_FALSE(tray.poll()) << "the tray ended";
  tray.kill();
}

}  // namespace
}  // namespace vextrel
