// Device records in the tests' comparisons: a record as its JSON (see to_json), nothing as
// nothing.
#pragma once

#include <optional>

#include "vextrel_client/token_store.h"

namespace vextrel::testing {

inline std::optional<Json> as_json(const std::optional<DeviceRecord>& record) {
  if (!record) return std::nullopt;
  return to_json(*record);
}

}  // namespace vextrel::testing
