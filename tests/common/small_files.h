// The small-file rule as every reader of state files meets it: one kind of file (made by
// `make`) stands in turn as a plain state file, the device record, a pending record and a
// replay.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_client/paths.h"
#include "vextrel_client/token_store.h"
#include "vextrel_client/vextrel.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::testing {

struct SmallFileCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;  // makes nothing for a missing file
  int error;                                               // of read_small_file; 0 when it reads
  bool pending_set_aside;  // a pending record of this kind is moved to "<name>.bad"
  bool replay_refused;     // saving a replay of this kind throws
};

// A device record that names a raw clip outside any raw folder.
inline const std::string SMALL_FILE_RECORD =
    R"({"device_token": "t", "login": "ana", "raw": "/nowhere"})";

inline void check_small_file(const SmallFileCase& c) {
  namespace fs = std::filesystem;
  SCOPED_TRACE(c.name);
  TestClient t("http://127.0.0.1:1", false);

  const fs::path plain = t.dir() / "plain.json";
  c.make(plain);
  try {
    EXPECT_EQ(read_small_file(path_utf8(plain)), SMALL_FILE_RECORD);
    EXPECT_EQ(c.error, 0);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), c.error) << e.what();
  }

  const fs::path device = t.dir() / "device.json";
  c.make(device);
  EXPECT_EQ(TokenStore(path_utf8(device)).load().has_value(), c.error == 0);

  const fs::path pending = utf8_path(t.dirs().pending) / "x_raw.mp4.json";
  c.make(pending);
  t.client().retry_pending("");  // the record names no raw clip that exists: nothing runs
  EXPECT_EQ(fs::exists(path_utf8(pending) + ".bad"), c.pending_set_aside);

  const fs::path replay = t.dir() / "replay.mp4";
  c.make(replay);
  if (c.replay_refused) {
    EXPECT_THROW(t.client().save_raw(path_utf8(replay), 30, "obs", ""), fs::filesystem_error);
    EXPECT_TRUE(list_names(utf8_path(t.dirs().raw)).empty());
  }
}

}  // namespace vextrel::testing
