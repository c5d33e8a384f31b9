// A system without a per-user registry never runs the tests under Wine.
#include "support/wine.h"

namespace vextrel::testing {

bool under_wine() {
  return false;
}

}  // namespace vextrel::testing
