/*
 * Tells http and https addresses from other text by prefix alone.
 */
#include <algorithm>
#include <cctype>

#include "vextrel_platform/opener.h"

namespace vextrel {

bool is_web_url(const std::string& url) {
  auto starts = [&](const std::string& prefix) {
    return url.size() > prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  return starts("http://") || starts("https://");
}

}  // namespace vextrel
