// The tests' way to the service client's inner steps: the JSON exchange and the parking of a
// job without a journal entry, called as the client calls them.
#pragma once

#include <optional>
#include <string>

#include "vextrel_client/vextrel.h"

namespace vextrel {

class VextrelTestAccess {
 public:
  static Json req(const Vextrel& client, const std::string& method, const std::string& path,
                  const std::optional<Json>& body = std::nullopt, bool auth = true,
                  double timeout = 60) {
    return client._req(method, path, body, auth, timeout);
  }

  static std::string park(const Vextrel& client, Json& job, const std::string& failure) {
    return client._park(job, failure);
  }
};

}  // namespace vextrel
