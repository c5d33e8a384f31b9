// SHA-256, secure random bytes and Base64 against published vectors; the same cases hold for
// OpenSSL (POSIX) and BCrypt (Windows).
#include "vextrel_platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "vextrel_platform/base64.h"

namespace vextrel {
namespace {

// Each byte becomes two lower-case digits, high half first (0xe3 gives "e3"), so 32 bytes give the
// 64 characters of a published digest. The unsigned type keeps both indexes within 0 to 15.
std::string hex(const std::array<unsigned char, 32>& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

// The 32 raw bytes, not hex text, because the OBS scheme puts Base64 over the digest itself. The
// explicit size keeps zero bytes, which would otherwise end the string.
std::string digest_bytes(const std::string& text) {
  const auto d = sha256(text);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

TEST(Crypto, Sha256KnownVectors) {
  // The 56-byte input leaves no room for SHA-256's padding in one 64-byte block (56 + 1 + 8 = 65),
  // so a second block is needed. The last input starts with a zero byte and needs its length
  // given.
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.input)), c.digest) << c.input.size();
}

TEST(Crypto, Base64KnownVectors) {
  // Lengths 0 to 6 pass through each padding form: one byte over a multiple of three ends in "==",
  // two in "=", none without. The bytes fb ff 00 bring in both "+" and "/".
  struct Case {
    std::string input;
    const char* text;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\0", 3), "+/8A"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.input), c.text) << c.input;
}

// OBS's websocket authentication: Base64(SHA-256(Base64(SHA-256(password + salt)) + challenge)).
TEST(Crypto, ObsWebsocketAuthString) {
  const std::string secret = base64_encode(
      digest_bytes("supersecretpassword" + std::string("lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=")));
  EXPECT_EQ(base64_encode(digest_bytes(secret + "+IjA3WkBkcbW3oC8kfiGowNllIb8VcJiYuSFR7JSctI=")),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

TEST(Crypto, SecureRandomBytes) {
  EXPECT_EQ(secure_random_bytes(0), "");
  const std::string a = secure_random_bytes(32);
  const std::string b = secure_random_bytes(32);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);  // equal by chance once in 2^256 draws
  EXPECT_EQ(secure_random_bytes(100000).size(), 100000u);
}

}  // namespace
}  // namespace vextrel
