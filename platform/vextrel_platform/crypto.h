// Hashing and random bytes from the system's cryptography: OpenSSL on Linux and macOS,
// Cryptography API: Next Generation (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace vextrel {

// The SHA-256 digest of `bytes`. Throws std::runtime_error only when the system's hash
// provider cannot be used at all. Any thread.
std::array<unsigned char, 32> sha256(std::string_view bytes);

// `n` bytes from the system's cryptographically secure generator, for passwords and
// request ids. Throws std::runtime_error ("no secure random bytes") when the generator
// fails. Any thread.
std::string secure_random_bytes(std::size_t n);

}  // namespace vextrel
