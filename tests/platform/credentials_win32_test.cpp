// The Credential Manager under Windows (or Wine): store, read back, replace and delete.
#include "vextrel_platform/credentials.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vextrel_platform/crypto.h"

namespace vextrel {
namespace {

TEST(Credentials, RoundTripAndDelete) {
  auto store = system_credential_store();
  ASSERT_NE(store, nullptr);
  std::string service = "com.vextrel.test-";
  // The low four bits of each random byte pick one hex digit (0xA7 gives "7"), so the name gains
  // six. A fresh name lets the first get expect nothing stored.
  for (unsigned char c : secure_random_bytes(6)) service += "0123456789abcdef"[c & 15];
  const std::string account = "device-\xC3\xA9\xE3\x83\x93";  // non-ASCII, as UTF-8
  const std::string secret = "vx_\xE2\x82\xAC token \x01 end";

  EXPECT_EQ(store->get(service, account), std::nullopt);
  store->set(service, account, "first");
  // The second set must replace "first" and keep the multi-byte characters and the control byte
  // intact.
  store->set(service, account, secret);
  EXPECT_EQ(store->get(service, account), secret);
  EXPECT_EQ(store->get(service, "another account"), std::nullopt);

  EXPECT_TRUE(store->remove(service, account));
  // The result tells whether an entry was there, so a repeated remove gives false without
  // throwing.
  EXPECT_FALSE(store->remove(service, account));
  EXPECT_EQ(store->get(service, account), std::nullopt);
}

TEST(Credentials, ASecretTooLongIsRefused) {
  auto store = system_credential_store();
  ASSERT_NE(store, nullptr);
  // Credential Manager takes at most 2560 bytes per secret, so 4096 must throw.
  EXPECT_THROW(store->set("com.vextrel.test", "too-long", std::string(4096, 'x')),
               std::runtime_error);
}

}  // namespace
}  // namespace vextrel
