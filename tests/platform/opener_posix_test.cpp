// The opener starts xdg-open with the one path as its argument, without a shell.
#include "vextrel_platform/opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/media.h"
#include "support/temp_dir.h"

namespace vextrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Opener, OpenPathHandsThePathToXdgOpen) {
  TempDir tmp;
  const auto bin = tmp / "bin";
  // The stand-in opener writes its arguments, one a line.
  testing::write_file(bin / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.log\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");  // the stand-in comes first
  const std::string folder = (tmp / "Clips $(id) Vidéos").string();
  EXPECT_FALSE(open_in_browser(folder));  // not a web address
  ASSERT_TRUE(open_path(folder));
  const auto log = bin / "xdg-open.log";
  for (int i = 0; i < 1000 && !std::filesystem::exists(log); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(testing::read_file(log), folder + "\n");
}

TEST(Opener, NoOpenerInstalledIsAPlainNo) {
  TempDir tmp;
  ScopedEnv path("PATH", tmp.path().string());
  EXPECT_FALSE(open_path(tmp.path().string()));
}

}  // namespace
}  // namespace vextrel
