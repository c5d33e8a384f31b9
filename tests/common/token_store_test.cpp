/*
 * Saves, loads and clears a device record in a temporary folder and checks the exact file text,
 * first with the file alone and then with an in-memory keyring. When the keyring accepts the
 * token, the file keeps only a marker and loading needs both parts; when it refuses, the token
 * stays in the file. Loading reports trouble as an empty result, while a failed save throws.
 */
#include "vextrel_client/token_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/temp_dir.h"
#include "token_store_helpers.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(TokenStore, SavesOneExactLine) {
  TempDir dir;
  TokenStore store(path_utf8(dir / "device.json"));
  store.save(*DeviceRecord::from_json(sample_record()));
  // The exact text fixes the key order, the escaping of non-ASCII characters and the survival of
  // the unknown "extra" field.
  EXPECT_EQ(
      testing::read_file(dir / "device.json"),
      R"({"device_token": "tok-\u00e9", "device_id": "dev1", "login": "ana", "extra": [1, 2]})");
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(to_json(*loaded), sample_record());
}

TEST(TokenStore, BrokenOrIncompleteFilesReadAsNotLinked) {
  TempDir dir;
  TokenStore store(path_utf8(dir / "device.json"));
  EXPECT_FALSE(store.load());  // missing
  // Covers cut-off JSON, wrong top-level types, a token that is empty or not a string, and bytes
  // that are not UTF-8.
  for (const char* text :
       {"", "[]", "{}", "{\"device_token\": \"abc\"", "[{\"device_token\": \"a\"}]",
        "{\"device_token\": \"\"}", "{\"device_token\": 5}", "null", "\xff\xfe"}) {
    testing::write_file(dir / "device.json", text);
    EXPECT_FALSE(store.load()) << text;
  }
  fs::remove(dir / "device.json");
  fs::create_directory(dir / "device.json");  // a folder in its place
  EXPECT_FALSE(store.load());
}

TEST(TokenStore, ClearIsSilentAndSaveFailurePassesThrough) {
  TempDir dir;
  TokenStore store(path_utf8(dir / "device.json"));
  store.clear();  // nothing there: no error
  store.save(*DeviceRecord::from_json(sample_record()));
  store.clear();
  EXPECT_FALSE(fs::exists(dir / "device.json"));

  // Saving does not create missing parent folders.
  TokenStore nowhere(path_utf8(dir / "missing-folder" / "device.json"));
  EXPECT_THROW(nowhere.save(*DeviceRecord::from_json(sample_record())), std::system_error);
}

TEST(TokenStore, MovesTheTokenIntoAWorkingKeyring) {
  TempDir dir;
  // The test keeps its own pointer, so it can change the keyring's behaviour after the store has
  // taken it.
  auto keyring = std::make_shared<MemoryKeyring>();
  TokenStore store(path_utf8(dir / "device.json"), "vextrel-addon", keyring);
  store.save(*DeviceRecord::from_json(sample_record()));
  EXPECT_EQ(testing::read_file(dir / "device.json"),
            R"({"device_id": "dev1", "login": "ana", "extra": [1, 2], "in_keyring": true})");
  // The entry's key joins the service name and the device id.
  EXPECT_EQ(keyring->secrets.at("vextrel-addon/dev1"), "tok-\xc3\xa9");
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->device_token, "tok-\xc3\xa9");

  keyring->fail_reads = true;  // a failing read means not linked
  EXPECT_FALSE(store.load());
  keyring->fail_reads = false;
  keyring->secrets.clear();  // entry gone
  EXPECT_FALSE(store.load());

  // A store without a keyring cannot use such a record.
  EXPECT_FALSE(TokenStore(path_utf8(dir / "device.json")).load());
}

TEST(TokenStore, RefusingKeyringLeavesTheTokenInTheFile) {
  TempDir dir;
  auto keyring = std::make_shared<MemoryKeyring>();
  keyring->fail_writes = true;
  TokenStore store(path_utf8(dir / "device.json"), "vextrel-addon", keyring);
  Json record = parse_json(R"({"device_token": "t", "login": "ana"})");
  store.save(*DeviceRecord::from_json(record));
  // No "in_keyring" marker may be written here, or a later load would look for a token the keyring
  // never took.
  EXPECT_EQ(testing::read_file(dir / "device.json"), R"({"device_token": "t", "login": "ana"})");
  EXPECT_EQ(store.load().value().device_token, "t");
}

}  // namespace
}  // namespace vextrel
