#include "support/transport_headers.h"

namespace vextrel::testing {

std::vector<std::string> headers_as_sent(std::vector<std::string> own) {
  own.push_back("Host");
  own.push_back("Connection");
  return own;
}

}  // namespace vextrel::testing
