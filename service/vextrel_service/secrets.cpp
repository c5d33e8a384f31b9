/*
 * Makes the service's random tokens, ids and codes and hashes and compares them, all on top of
 * OpenSSL. The three random functions draw from random_bytes() and differ in how they write the
 * bytes. A failing generator or hash throws, so a caller never goes on with a weak or empty value.
 */
#include "vextrel_service/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace vextrel::service {
namespace {

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  // RAND_bytes reports success only with 1; 0 and -1 are both failures.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("the system's random generator failed");
  return out;
}

}  // namespace

std::string random_token(std::size_t bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto data = random_bytes(bytes);
  std::string out;
  std::size_t i = 0;
  // Three bytes are 24 bits and give four characters of 6 bits each. For 32 bytes, ten rounds give
  // 40 characters and the two bytes left over give 3 more, 43 in all, the length the download
  // route expects.
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  // One byte left fills two characters, the second padded with four zero bits: 0xFF gives 63 and
  // 48, which is "_w".
  if (data.size() - i == 1) {
    unsigned v = data[i] << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : random_bytes(bytes)) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

std::string random_from_alphabet(std::string_view alphabet, std::size_t length) {
  // One byte picks one character, so an alphabet of more than 256 could not be reached in full.
  if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("bad alphabet");
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  std::string out;
  while (out.size() < length) {
    for (unsigned char c : random_bytes(length * 2)) {
      // With 10 characters the limit is 250. Bytes 250 to 255 would otherwise make the first six
      // characters come up 26 times in 256 instead of 25.
      if (c >= limit) continue;
      out += alphabet[c % alphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty strings are settled first because their data pointer may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vextrel::service
