#include "support/transport_headers.h"

namespace vextrel::testing {

std::vector<std::string> headers_as_sent(std::vector<std::string> own) {
  own.insert(own.begin(), "Host");
  return own;
}

}  // namespace vextrel::testing
