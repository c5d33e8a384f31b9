#include "vextrel_client/numbers.h"

#include <algorithm>
#include <climits>

namespace vextrel {

std::optional<long long> parse_whole_number(std::string_view text, long long lo, long long hi) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude saturates at 2^63: every value that large lies outside the
  // range of the result type, and clamps to the same bound.
  constexpr unsigned long long saturated = static_cast<unsigned long long>(LLONG_MAX) + 1;
  unsigned long long magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    magnitude =
        magnitude > saturated / 10 ? saturated : std::min(saturated, magnitude * 10 + digit);
  }
  long long value;
  if (negative)
    value = magnitude >= saturated ? LLONG_MIN : -static_cast<long long>(magnitude);
  else
    value = magnitude >= saturated ? LLONG_MAX : static_cast<long long>(magnitude);
  return std::clamp(value, lo, hi);
}

}  // namespace vextrel
