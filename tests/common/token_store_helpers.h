// An in-memory keyring and a sample device record for the device record's tests.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "vextrel_client/token_store.h"

namespace vextrel {

// Entries are keyed by service and account joined with a slash, as in "vextrel-addon/dev1", so
// tests can inspect the map directly. An absent entry gives nullopt, while the two switches make
// reads or writes throw.
class MemoryKeyring : public CredentialStore {
 public:
  bool fail_reads = false, fail_writes = false;
  std::map<std::string, std::string> secrets;
  std::optional<std::string> get(const std::string& s, const std::string& a) override {
    if (fail_reads) throw std::runtime_error("locked");
    auto it = secrets.find(s + "/" + a);
    if (it == secrets.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& s, const std::string& a, const std::string& v) override {
    if (fail_writes) throw std::runtime_error("refused");
    secrets[s + "/" + a] = v;
  }
};

// The accented token shows whether escaping survives a round trip, and "extra" whether unrelated
// fields do.
inline Json sample_record() {
  return parse_json(
      R"({"device_token": "tok-\u00e9", "device_id": "dev1", "login": "ana", "extra": [1, 2]})");
}

}  // namespace vextrel
