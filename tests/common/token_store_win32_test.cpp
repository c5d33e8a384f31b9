// The device record with its token in the Windows Credential Manager.
#include <gtest/gtest.h>

#include <memory>

#include "support/temp_dir.h"
#include "token_store_helpers.h"
#include "vextrel_client/token_store.h"
#include "vextrel_platform/crypto.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

using testing::TempDir;

TEST(TokenStore, KeepsTheTokenInTheCredentialManager) {
  std::shared_ptr<CredentialStore> keyring = system_credential_store();
  ASSERT_NE(keyring, nullptr);
  std::string service = "vextrel-addon-test-";
  // The mask c & 15 keeps the low four bits of each random byte, so 0x3f becomes "f" and six bytes
  // give six hex digits. The random tail keeps this run apart from other entries in the same
  // user's store.
  for (unsigned char c : secure_random_bytes(6)) service += "0123456789abcdef"[c & 15];
  TempDir dir;
  TokenStore store(path_utf8(dir / "device.json"), service, keyring);
  store.save(*DeviceRecord::from_json(sample_record()));
  EXPECT_EQ(testing::read_file(dir / "device.json"),
            R"({"device_id": "dev1", "login": "ana", "extra": [1, 2], "in_keyring": true})");
  EXPECT_EQ(keyring->get(service, "dev1"), "tok-\xc3\xa9");
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->device_token, "tok-\xc3\xa9");
  // With the entry gone, the file still says in_keyring but no token can be found, so load() must
  // give nothing.
  keyring->remove(service, "dev1");
  EXPECT_FALSE(store.load());
}

}  // namespace
}  // namespace vextrel
