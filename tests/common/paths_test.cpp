#include "vextrel_client/paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "small_files.h"
#include "support/temp_dir.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SafeName, CleansAnyText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Main Scene #2", "Main_Scene_2"},
      {"", "clip"},
      {"____", "clip"},
      {"  # ! ", "clip"},
      {"__edge__", "edge"},
      {"...", "..."},
      {"a-b.c_d", "a-b.c_d"},
      {"Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
       "Caf\xc3\xa9_\xe6\x97\xa5\xe6\x9c\xac"},  // any script
      {"e\xcc\x81", "e"},  // a combining accent (category M) is replaced, then stripped
      {"x\xcc\x81y", "x_y"},
      {std::string(50, 'a'), std::string(40, 'a')},
      // The cut comes after stripping, so a trailing "_" may survive.
      {std::string(39, 'a') + " b", std::string(39, 'a') + "_"},
      {"\xff\xfe", "clip"},  // invalid UTF-8 never throws
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.out) << c.in;
}

TEST(Unique, FindsTheFirstFreeVariant) {
  TempDir dir;
  auto p = [&](const std::string& name) { return path_utf8(dir / name); };
  EXPECT_EQ(unique(p("x.mp4")), p("x.mp4"));

  testing::write_file(dir / "x.mp4", "");
  testing::write_file(dir / "x-2.mp4", "");
  EXPECT_EQ(unique(p("x.mp4")), p("x-3.mp4"));

  fs::create_directory(dir / "folder.mp4");  // a folder counts as taken
  EXPECT_EQ(unique(p("folder.mp4")), p("folder-2.mp4"));

  testing::write_file(dir / "clip.upload.mp4", "");
  EXPECT_EQ(unique(p("clip.upload.mp4")), p("clip.upload-2.mp4"));

  testing::write_file(dir / "noext", "");
  EXPECT_EQ(unique(p("noext")), p("noext-2"));
  testing::write_file(dir / ".hidden", "");
  EXPECT_EQ(unique(p(".hidden")), p(".hidden-2"));
}

// A small state file, the device record, a pending record and a replay, each made as one
// kind of file: only a regular file of modest size is read.
TEST(SmallFiles, OnlyModestRegularFilesAreRead) {
  auto fine = [](const fs::path& p) { testing::write_file(p, testing::SMALL_FILE_RECORD); };
  const testing::SmallFileCase cases[] = {
      {"fine", fine, 0, true, false},  // readable, but its raw clip lies outside the raw folder
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, EINVAL, false, true},
      // Far too large to be ours; but a large replay is what clips are made of.
      {"huge",
       [&](const fs::path& p) {
         fine(p);
         fs::resize_file(p, MAX_STATE_FILE_BYTES + 1);
       },
       EFBIG, true, false},
      {"missing", [](const fs::path&) {}, ENOENT, false, false},
  };
  for (const auto& c : cases) testing::check_small_file(c);
}

}  // namespace
}  // namespace vextrel
