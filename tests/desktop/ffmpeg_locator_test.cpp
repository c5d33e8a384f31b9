/*
 * Runs bundled_ffmpeg against small scripts in a temp folder to pin its search order: the packaged
 * copy, then the provider's path, then PATH. A table varies the resource folder and the provider
 * while PATH stays on one script, so the returned path tells which step answered. A second PATH
 * without an ffmpeg then gives the empty result.
 */
#include "vextrel_desktop/ffmpeg_locator.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/media.h"
#include "support/temp_dir.h"

namespace vextrel::desktop {
namespace {

using vextrel::testing::ScopedEnv;
using vextrel::testing::TempDir;
using vextrel::testing::write_script;

TEST(BundledFfmpeg, PackagedCopyThenProviderThenSearchPath) {
  TempDir dir;
  write_script(dir / "path" / "ffmpeg", "exit 0");
  write_script(dir / "provided" / "ffmpeg", "exit 0");
  write_script(dir / "both" / "ffmpeg" / "ffmpeg", "exit 0");
  // This folder holds both names, so the first case shows that ffmpeg.exe wins over plain ffmpeg.
  write_script(dir / "both" / "ffmpeg" / "ffmpeg.exe", "exit 0");
  write_script(dir / "unix" / "ffmpeg" / "ffmpeg", "exit 0");
  ScopedEnv path("PATH", (dir / "path").string());
  const std::string provided = (dir / "provided" / "ffmpeg").string();
  const std::string on_path = (dir / "path" / "ffmpeg").string();
  auto gives = [](std::optional<std::string> p) { return [p] { return p; }; };
  // A provider that throws has to act like one with no answer: the search goes on to PATH.
  FfmpegProvider throws = []() -> std::optional<std::string> { throw std::runtime_error("x"); };

  // The "empty" folder is not created here, so that case stands for a resource folder without a
  // packaged copy.
  struct Case {
    std::optional<std::string> resources;
    FfmpegProvider provider;
    std::string expected;
  } cases[] = {
      {(dir / "both").string(), gives(provided), (dir / "both" / "ffmpeg" / "ffmpeg.exe").string()},
      {(dir / "unix").string(), gives(provided), (dir / "unix" / "ffmpeg" / "ffmpeg").string()},
      {(dir / "empty").string(), gives(provided), provided},
      {std::nullopt, gives(provided), provided},
      {std::nullopt, gives(std::nullopt), on_path},
      {std::nullopt, throws, on_path},
      {std::nullopt, nullptr, on_path},
  };
  for (const auto& c : cases) {
    FfmpegLocations where;
    where.resource_dir = c.resources;
    where.provider = c.provider;
    EXPECT_EQ(bundled_ffmpeg(where), c.expected) << c.resources.value_or("(not packaged)");
  }
  ScopedEnv no_path("PATH", (dir / "nothing").string());
  FfmpegLocations nowhere;
  nowhere.resource_dir = std::optional<std::string>();
  EXPECT_EQ(bundled_ffmpeg(nowhere), std::nullopt);
}

}  // namespace
}  // namespace vextrel::desktop
