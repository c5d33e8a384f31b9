/*
 * Words the notice for a clip service that cannot be reached, with advice that depends on whether
 * its address is on this computer. The host is cut out of the address and judged as text; no name
 * is looked up.
 */
#include "vextrel_desktop/unreachable.h"

#include <algorithm>
#include <cctype>

namespace vextrel::desktop {
namespace {

// The host of an origin, lower case; an IPv6 address keeps its brackets.
std::string host_of(std::string_view origin) {
  if (auto scheme = origin.find("://"); scheme != std::string_view::npos)
    origin.remove_prefix(scheme + 3);
  // The path goes first, so that an "@" inside it is not taken for the end of the user part.
  origin = origin.substr(0, origin.find_first_of("/?#"));
  if (auto at = origin.rfind('@'); at != std::string_view::npos) origin.remove_prefix(at + 1);
  // IPv6 addresses contain colons, so brackets decide first: "[::1]:80" gives "[::1]". Without a
  // closing bracket npos + 1 wraps to 0 and the host is empty.
  std::string_view host = origin.starts_with('[') ? origin.substr(0, origin.find(']') + 1)
                                                  : origin.substr(0, origin.find(':'));
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// A dotted IPv4 address in 127.0.0.0/8.
bool is_loopback_ipv4(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t start = 0;
  // With "<=" a trailing dot yields one more, empty part, which is refused.
  while (start <= host.size()) {
    const size_t end = std::min(host.find('.', start), host.size());
    const auto part = host.substr(start, end - start);
    // The length and digit tests run before stoi, which would otherwise throw on such text.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_origin(std::string_view origin) {
  const std::string host = host_of(origin);
  return host == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

std::string unreachable_notice(const std::string& api) {
  const std::string first = "Vextrel can't reach the clip service at " + api + ". ";
  if (is_loopback_origin(api))
    return first +
           "Start the local clip service on this computer (vextrel-service); Vextrel keeps "
           "trying for a few minutes.";
  return first + "Check your internet connection; Vextrel keeps trying for a few minutes.";
}

}  // namespace vextrel::desktop
