// Random values, hashes and comparisons for tokens and codes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vextrel::service {

// `bytes` random bytes from the system's secure generator, written as URL-safe
// Base64 without padding (43 characters for 32 bytes).
std::string random_token(std::size_t bytes = 32);

// `bytes` random bytes written as lower-case hex.
std::string random_hex(std::size_t bytes);

// A uniformly chosen string of `length` characters from `alphabet`.
std::string random_from_alphabet(std::string_view alphabet, std::size_t length);

// SHA-256 of `text` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

// Compares two strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vextrel::service
