/*
 * Keeps the device record in a JSON file and, where a credential store is at hand, the token in
 * that store instead. `save` then marks the file with "in_keyring", and `load` follows the mark to
 * put the token back. Both derive the store's account from the record's device_id, so that id must
 * reach the file unchanged for the token to be found again.
 */
#include "vextrel_client/token_store.h"

#include <filesystem>
#include <system_error>

#include "vextrel_client/paths.h"
#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process_id.h"

namespace vextrel {
namespace {

bool non_empty_text(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::optional<DeviceRecord> DeviceRecord::from_json(const Json& record) {
  if (!record.is_object() || !non_empty_text(record, "device_token")) return std::nullopt;
  DeviceRecord device;
  device.device_token = record["device_token"].get<std::string>();
  device.device_id = record.value("device_id", Json(nullptr));
  device.login = record.value("login", Json(nullptr));
  // `save` writes from this copy, not from the members above, so a change to a member alone would
  // not be stored.
  device.fields = record;
  return device;
}

TokenStore::TokenStore()
    : path_(path_utf8(utf8_path(config_dir()) / "device.json")),
      service_(DEFAULT_SERVICE),
      keyring_(system_credential_store()) {}

TokenStore::TokenStore(std::string path, std::string service,
                       std::shared_ptr<CredentialStore> keyring)
    : path_(std::move(path)), service_(std::move(service)), keyring_(std::move(keyring)) {}

std::string TokenStore::account_for(const Json& record) const {
  auto it = record.find("device_id");
  if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
  // A numeric id is written out as text: 42 gives the account "42".
  if (it != record.end() && it->is_number()) return it->dump();
  return "default";
}

std::optional<DeviceRecord> TokenStore::load() const {
  std::string text;
  try {
    // Missing, too large, not a regular file: not linked.
    text = read_small_file(path_);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Json record = parse_json_or_discarded(text);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;

  auto flag = record.find("in_keyring");
  // When the file carries the mark but there is no store, this step is passed over, and a record
  // without a token in the file then ends as not linked.
  if (keyring_ && flag != record.end() && flag->is_boolean() && flag->get<bool>()) {
    try {
      auto secret = keyring_->get(service_, account_for(record));
      if (!secret || secret->empty()) return std::nullopt;
      record["device_token"] = *secret;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return DeviceRecord::from_json(record);
}

void TokenStore::save(const DeviceRecord& record) const {
  Json copy = record.fields;
  if (keyring_ && non_empty_text(copy, "device_token")) {
    try {
      keyring_->set(service_, account_for(copy), copy["device_token"].get<std::string>());
      // The token leaves the copy only after the store has taken it; if `set` throws, the copy
      // still holds it.
      copy.erase("device_token");
      copy["in_keyring"] = true;
    } catch (const std::exception&) {
      // The store refused it: the token stays in the file.
    }
  }
  const std::string text = dump_line(copy);
  // A new file is its owner's only; a rewrite keeps whatever permissions the file has.
  DurableWriteOptions options;
  // The process id in the name keeps two programs that save at the same time from writing to one
  // temporary file.
  options.temp_suffix = "." + std::to_string(current_pid()) + ".tmp";
  options.owner_only = true;
  options.keep_mode = true;
  try {
    write_file_durably(path_, text, options);
  } catch (const DurableWriteError& e) {
    throw std::system_error(e.code(), path_);
  }
}

void TokenStore::clear() const {
  std::error_code ec;
  std::filesystem::remove(utf8_path(path_), ec);
}

}  // namespace vextrel
