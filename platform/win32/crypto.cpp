// Windows: Cryptography API: Next Generation (bcrypt.dll).
#include "vextrel_platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vextrel {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  // The algorithm provider is opened once and kept for the program's life; hash objects
  // made from it may be used on any thread. Input longer than a ULONG is fed in pieces.
  static const BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      handle = nullptr;
    return handle;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!algorithm ||
      !BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)))
    throw std::runtime_error("cannot start a SHA-256 hash");
  bool ok = true;
  constexpr size_t PIECE = std::numeric_limits<ULONG>::max();
  for (size_t at = 0; ok && at < bytes.size(); at += PIECE) {
    const size_t n = std::min(PIECE, bytes.size() - at);
    ok = BCRYPT_SUCCESS(::BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)),
        static_cast<ULONG>(n), 0));
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), 32, 0));
  ::BCryptDestroyHash(hash);
  if (!ok) throw std::runtime_error("cannot compute a SHA-256 hash");
  return digest;
}

std::string secure_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  auto* at = reinterpret_cast<PUCHAR>(out.data());
  for (size_t left = n; left > 0;) {
    const ULONG piece =
        static_cast<ULONG>(std::min<size_t>(left, std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, at, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw std::runtime_error("no secure random bytes");
    at += piece;
    left -= piece;
  }
  return out;
}

}  // namespace vextrel
