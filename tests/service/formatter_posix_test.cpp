// The formatter against a failing FFmpeg run: a shell-script stand-in that fails one run.
#include <gtest/gtest.h>

#include "formatter_fixture.h"

namespace vextrel::service {
namespace {

using vextrel::service::testing::files_in;
using vextrel::service::testing::FormatterTest;

TEST_F(FormatterTest, AFailedRunFailsTheClipAndLeavesNoFilesOfItsOwn) {
  // FFmpeg itself, except for the second of three runs, which fails as FFmpeg does.
  const auto wrapper = out.path() / "ffmpeg";
  vextrel::testing::write_file(wrapper,
                               "#!/bin/sh\n"
                               "for a in \"$@\"; do case \"$a\" in *run_2.mp4)\n"
                               "  echo \"Conversion failed!\" >&2; exit 1;; esac; done\n"
                               "exec ffmpeg \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  FormatterSettings settings = formatter.settings();
  settings.ffmpeg = wrapper.string();
  settings.parallel_runs = 3;
  FormatResult result = Formatter(settings).format(job("moving.mp4"));
  EXPECT_EQ(result.status, "failed");
  EXPECT_EQ(result.error, "FFmpeg could not format the upload (Conversion failed!)");
  EXPECT_TRUE(result.parts.empty());
  EXPECT_EQ(files_in(out.path() / "out"), std::set<std::string>{});
}

}  // namespace
}  // namespace vextrel::service
