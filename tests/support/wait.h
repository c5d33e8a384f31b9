// Waiting, bounded, for something a test cannot be told about to come true.
#pragma once

#include <chrono>
#include <functional>

namespace vextrel::testing {

// Asks `ready` at once and then every `every` until it holds; false when it still does not
// at the first asking after `limit` has passed.
bool wait_until(std::chrono::milliseconds limit, std::chrono::milliseconds every,
                const std::function<bool()>& ready);

// The same, asking every 100 ms.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready);

}  // namespace vextrel::testing
