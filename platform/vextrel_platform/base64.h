// Base64 (RFC 4648, standard alphabet with '=' padding). Plain code, the same on every system.
#pragma once

#include <string>
#include <string_view>

namespace vextrel {

// The Base64 text of `bytes`, padded, without line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace vextrel
