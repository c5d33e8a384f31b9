// Linux and macOS: OpenSSL's libcrypto.
#include "vextrel_platform/crypto.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace vextrel {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  // SHA256 gets a bare pointer to write to, so the array's size has to match the digest's.
  static_assert(SHA256_DIGEST_LENGTH == 32);
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string secure_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes gives 1 only on success; any other result throws, so the zero-filled buffer is
  // never returned as random. A length of 0 gives "" without asking.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no secure random bytes");
  return out;
}

}  // namespace vextrel
