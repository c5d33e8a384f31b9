/*
 * Turns bytes from the system's secure generator into text for tokens and codes, and hashes and
 * compares such text. The three generators draw on random_bytes, which takes its bytes from the
 * platform layer, and differ in how they map bytes to characters. Nothing is kept between calls. A
 * failing generator or hash comes out as a std::runtime_error, so no caller gets a short or empty
 * value in its place.
 */
#include "vextrel_service/secrets.h"

#include <stdexcept>
#include <vector>

#include "vextrel_platform/crypto.h"

namespace vextrel::service {
namespace {

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::string bytes;
  try {
    bytes = secure_random_bytes(n);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("the system's random generator failed");
  }
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

}  // namespace

std::string random_token(std::size_t bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto data = random_bytes(bytes);
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes from the top: 4D 61 6E gives 19, 22, 5,
    // 46, so "TWFu".
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  // One byte left over gives two characters and two bytes give three, the missing low bits being
  // zero. For 32 bytes, ten full groups give 40 characters and the last two bytes add 3.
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
  if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("bad alphabet");
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  std::string out;
  while (out.size() < length) {
    // Twice the needed bytes are drawn so that one round usually does; the outer loop draws again
    // when too many were rejected.
    for (unsigned char c : random_bytes(length * 2)) {
      if (c >= limit) continue;
      out += alphabet[c % alphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, 32> digest;
  try {
    digest = sha256(text);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // This also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever the first difference; the volatile sum keeps the
  // compiler from ending the loop early.
  volatile unsigned char differences = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    differences = differences | static_cast<unsigned char>(a[i] ^ b[i]);
  return differences == 0;
}

}  // namespace vextrel::service
