// The formatter tests' fixture: test videos made once by FFmpeg's own sources, an output
// folder per test, the installed fonts and a formatter with the test settings.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "service_helpers.h"
#include "support/temp_dir.h"
#include "support/wine.h"
#include "vextrel_service/catalog.h"
#include "vextrel_service/formatter.h"

namespace vextrel::service::testing {

using vextrel::testing::TempDir;

// The names in a folder.
inline std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  // With the error_code overload a folder that can't be opened gives an empty set instead of an
  // exception, so a test that expects no files also passes when the folder was never made.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.insert(e.path().filename().string());
  return names;
}

// GoogleTest builds a new fixture object for each test but runs the suite setup once, so the input
// videos are shared between tests and must only be read, while out, fonts and formatter start
// fresh.
class FormatterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vextrel::testing::install_host_fonts();
    // Has to come before the first input(), which dereferences dir.
    dir = new TempDir();
    make_video(input("wide.mp4"), TestVideo{});
    make_video(input("tall_silent.mp4"), TestVideo{180, 320, 2, 10, true, false});
    // 61.5 s is more than a second over the 60 s limit, so this upload is split in two; the small
    // picture at 2 frames a second keeps it cheap to make and encode.
    make_video(input("long.mp4"), TestVideo{96, 54, 61.5, 2, true, true});
    // A picture that differs in every frame, so a frame shown twice is seen.
    ProcessOptions o;
    o.timeout = 120;
    // 6 s at 25 frames a second make the 150 frames that the test of joined runs counts.
    auto made = run_process({"ffmpeg",
                             "-nostdin",
                             "-v",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc2=size=320x180:rate=25:duration=6",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=440:duration=6",
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-c:a",
                             "aac",
                             "-threads",
                             "2",
                             input("moving.mp4").string()},
                            o);
    // A failure returns from the setup here, before the two inputs below are written.
    ASSERT_EQ(made.exit_code, 0) << made.err;
    make_video(input("sound_only.m4a"), TestVideo{0, 0, 2, 0, false, true});
    vextrel::testing::write_file(input("garbage.mp4"), std::string(5000, 'x'));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::filesystem::path input(const std::string& name) { return dir->path() / name; }

  FormatJob job(const std::string& name, const std::string& layout = "crop",
                const std::string& style = "plain") {
    FormatJob j;
    j.input = input(name);
    // A subfolder that isn't created here, so that files a test puts directly in out, such as a
    // script, don't show up among the formatter's own.
    j.out_dir = out.path() / "out";
    j.layout = layout;
    j.style = style;
    j.font = fonts.find(fonts.default_family());
    j.title = "@streamer - a title";
    return j;
  }

  inline static TempDir* dir = nullptr;
  TempDir out;
  FontCatalog fonts = FontCatalog::installed();
  // The values go by position: a change to the order of the fields in FormatterSettings changes
  // their meaning here and in the pacing test, which repeats the list.
  Formatter formatter{FormatterSettings{"ffmpeg", "ffprobe", "ultrafast", 2, 300, 60, 600}};
};


}  // namespace vextrel::service::testing
