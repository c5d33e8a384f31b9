// The device record ("device.json"): proof that this computer is linked.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vextrel_platform/credentials.h"
#include "vextrel_client/json_out.h"

namespace vextrel {

// The record the service answers to a successful device poll, stored whole.
// Fields read here: device_token, device_id, login, in_keyring.
using DeviceRecord = Json;

class TokenStore {
 public:
  static constexpr const char* DEFAULT_SERVICE = "vextrel-addon";

  // The default file (configuration folder + "device.json") with the system
  // credential store when it is reachable. Creates the configuration folder.
  TokenStore();
  // An explicit file: never uses a credential store unless one is handed in.
  explicit TokenStore(std::string path, std::string service = DEFAULT_SERVICE,
                      std::shared_ptr<CredentialStore> keyring = nullptr);

  const std::string& path() const { return path_; }
  const std::string& service() const { return service_; }
  bool has_keyring() const { return keyring_ != nullptr; }

  // The stored record with its device_token, or nothing. Never throws: a
  // missing, broken or incomplete file counts as not linked.
  std::optional<DeviceRecord> load() const;
  // Writes the record (token into the credential store when it takes it) to a
  // temporary file that is moved over the old one: a crash leaves either record
  // whole. Throws std::system_error when the file cannot be written.
  void save(const DeviceRecord& record) const;
  // Deletes the file; every failure is ignored.
  void clear() const;

 private:
  std::string account_for(const DeviceRecord& record) const;

  std::string path_;
  std::string service_;
  std::shared_ptr<CredentialStore> keyring_;
};

}  // namespace vextrel
