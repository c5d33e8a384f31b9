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

  // Parks the job of this record; the record becomes the parked one.
  static std::string park(const Vextrel& client, Json& record, const std::string& failure) {
    ClipJob job = ClipJob::from_json(record);
    const std::string path = client._park(job, failure);
    record = job.record;
    return path;
  }
};

}  // namespace vextrel
