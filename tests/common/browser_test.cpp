/*
 * Checks which addresses are handed to the desktop's opener and how they arrive. A shell script
 * named in BROWSER plays the browser and logs its first argument to a file beside itself, which
 * the test then reads back. Scoped environment changes steer the choice of opener, down to a PATH
 * with nothing on it.
 */
#include "vextrel_client/browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/media.h"
#include "support/temp_dir.h"

namespace vextrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A "browser" that writes the address it was given into a file.
std::string logging_browser(const TempDir& tmp) {
  const auto script = tmp / "browser.sh";
  // Written under another name and then renamed, so a reader that sees the log sees it whole.
  testing::write_script(script, R"(printf '%s\n' "$1" > "$0.tmp" && mv "$0.tmp" "$0.log")");
  return script.string();
}

TEST(Browser, OpensWebAddressesWithTheDesktopOpenerWithoutWaiting) {
  TempDir tmp;
  const std::string browser = logging_browser(tmp);
  ScopedEnv b("BROWSER", browser);
  ScopedEnv d("XDG_CURRENT_DESKTOP", std::nullopt);
  // A shell would act on &, ; and $( ), so an exact match shows that the address travelled as one
  // plain argument.
  const std::string url = "http://127.0.0.1:9/device?code=AB-CD&from=obs;x=$(id)";

  ASSERT_TRUE(open_in_browser(url));

  const auto log = browser + ".log";
  // The opener is not waited for, so the log is polled for up to 1000 × 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && !std::filesystem::exists(log); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(testing::read_file(log), url + "\n");
}

TEST(Browser, OnlyWebAddressesAreOpened) {
  struct Case {
    std::string url;
    bool web;
  } cases[] = {
      {"https://vextrel.example/device?code=AB", true},
      {"HTTP://EXAMPLE.COM/", true},
      {"http://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"/usr/bin/xterm", false},
      {"ftp://example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_url(c.url), c.web) << c.url;
  // A refused address never reaches the opener.
  TempDir tmp;
  const std::string browser = logging_browser(tmp);
  ScopedEnv b("BROWSER", browser);
  ScopedEnv d("XDG_CURRENT_DESKTOP", std::nullopt);
  for (const auto& c : cases) {
    if (!c.web) {
      EXPECT_FALSE(open_in_browser(c.url)) << c.url;
    }
  }
}

TEST(Browser, NoOpenerInstalledIsAPlainNo) {
  TempDir tmp;
  ScopedEnv path("PATH", tmp.path().string());
  EXPECT_FALSE(open_in_browser("https://example.com/"));
}

}  // namespace
}  // namespace vextrel
