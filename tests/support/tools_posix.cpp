#include "support/tools.h"

namespace vextrel::testing {

std::string test_tool(const std::string& name) {
  return "/usr/bin/" + name;
}

}  // namespace vextrel::testing
