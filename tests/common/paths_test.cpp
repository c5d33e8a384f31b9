#include "vextrel_client/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_client/token_store.h"
#include "vextrel_client/vextrel.h"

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
  auto p = [&](const std::string& name) { return (dir / name).string(); };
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

TEST(ConfigDir, FollowsXdgConfigHomeAndCreatesTheFolder) {
  TempDir dir;
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  EXPECT_EQ(config_dir(), (dir / "cfg" / "Vextrel").string());
  EXPECT_TRUE(fs::is_directory(dir / "cfg" / "Vextrel"));

  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(config_dir(), (dir / ".config" / "Vextrel").string());

  // A base that cannot hold a folder is an error, not a crash.
  testing::write_file(dir / "file", "");
  ::setenv("XDG_CONFIG_HOME", (dir / "file").c_str(), 1);
  EXPECT_THROW(config_dir(), fs::filesystem_error);

  ::setenv("HOME", saved_home.c_str(), 1);
  if (old_xdg)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

// A small state file, the device record, a pending record and a replay, each
// made as one kind of file: only a regular file of modest size is read, and
// nothing waits on a FIFO.
TEST(SmallFiles, OnlyModestRegularFilesAreReadAndNothingWaitsOnAFifo) {
  enum class Kind { fine, fifo, folder, huge, missing };
  struct Case {
    const char* name;
    Kind kind;
    int error;  // of read_small_file; 0 when it reads
  } cases[] = {
      {"fine", Kind::fine, 0},
      {"fifo", Kind::fifo, EINVAL},
      {"folder", Kind::folder, EINVAL},
      {"huge", Kind::huge, EFBIG},
      {"missing", Kind::missing, ENOENT},
  };
  const std::string record = R"({"device_token": "t", "login": "ana", "raw": "/nowhere"})";
  auto make = [&](const fs::path& path, Kind kind) {
    switch (kind) {
      case Kind::fine:
        testing::write_file(path, record);
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Kind::folder:
        fs::create_directories(path);
        break;
      case Kind::huge:
        testing::write_file(path, record);
        fs::resize_file(path, MAX_STATE_FILE_BYTES + 1);
        break;
      case Kind::missing:
        break;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestClient t("http://127.0.0.1:1", false);

    const fs::path plain = t.dir() / "plain.json";
    make(plain, c.kind);
    try {
      EXPECT_EQ(read_small_file(plain.string()), record);
      EXPECT_EQ(c.error, 0);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << e.what();
    }

    const fs::path device = t.dir() / "device.json";
    make(device, c.kind);
    EXPECT_EQ(TokenStore(device.string()).load().has_value(), c.kind == Kind::fine);

    const fs::path pending = fs::path(t.dirs().pending) / "x_raw.mp4.json";
    make(pending, c.kind);
    t.client().retry_pending("");  // the record names no raw clip that exists: nothing runs
    const bool set_aside = fs::exists(pending.string() + ".bad");
    // Far too large to be ours; or readable, but its raw clip lies outside the raw folder.
    EXPECT_EQ(set_aside, c.kind == Kind::huge || c.kind == Kind::fine);

    if (c.kind == Kind::fine || c.kind == Kind::missing) continue;
    const fs::path replay = t.dir() / "replay.mp4";
    make(replay, c.kind);
    if (c.kind == Kind::huge) continue;  // a large replay is what clips are made of
    EXPECT_THROW(t.client().save_raw(replay.string(), 30, "obs", ""), fs::filesystem_error);
    EXPECT_TRUE(testing::list_names(t.dirs().raw).empty());
  }
}

}  // namespace
}  // namespace vextrel
