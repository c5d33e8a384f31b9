// Whole numbers typed on a command line.
#pragma once

#include <optional>
#include <string_view>

namespace vextrel {

// Reads a plain decimal whole number: an optional "+" or "-" followed by one or
// more digits 0-9, nothing else (no spaces, no "0x", no exponent; leading zeros
// are decimal, so "030" is 30). A number of any length is accepted and clamped
// to [lo, hi]. Nothing when the text is not such a number (also when empty).
std::optional<long long> parse_whole_number(std::string_view text, long long lo, long long hi);

}  // namespace vextrel
