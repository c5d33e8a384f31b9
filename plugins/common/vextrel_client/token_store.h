// The device record ("device.json"): proof that this computer is linked.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vextrel_client/json_out.h"
#include "vextrel_platform/credentials.h"

namespace vextrel {

// The record of a linked device: what the service answered the approved device poll.
struct DeviceRecord {
  std::string device_token;  // the bearer token of the client's requests
  Json device_id;  // the device's id as the service sent it (text or number); null when none
  Json login;      // the account's name as the service sent it; null when none
  // The record whole, in its keys' order and with the keys this program does not read:
  // what is saved (device.json is written from it, "in_keyring" aside).
  Json fields;

  // The record of a JSON object with a non-empty text "device_token"; nothing otherwise.
  static std::optional<DeviceRecord> from_json(const Json& record);
};

// The record as it is stored and as the service sent it.
inline const Json& to_json(const DeviceRecord& record) {
  return record.fields;
}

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

  // The stored record with its device_token (read from the credential store when the
  // file says "in_keyring"), or nothing. Never throws: a missing, broken or incomplete
  // file counts as not linked.
  std::optional<DeviceRecord> load() const;
  // Writes the record (token into the credential store when it takes it) to a
  // temporary file that is moved over the old one: a crash leaves either record
  // whole. Throws std::system_error when the file cannot be written.
  void save(const DeviceRecord& record) const;
  // Deletes the file; every failure is ignored.
  void clear() const;

 private:
  // The credential store's account for a record: its device_id, else "default".
  std::string account_for(const Json& record) const;

  std::string path_;
  std::string service_;
  std::shared_ptr<CredentialStore> keyring_;
};

}  // namespace vextrel
