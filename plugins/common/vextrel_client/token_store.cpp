#include "vextrel_client/token_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "vextrel_client/paths.h"

namespace vextrel {
namespace {

bool non_empty_text(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

TokenStore::TokenStore()
    : path_((std::filesystem::path(config_dir()) / "device.json").string()),
      service_(DEFAULT_SERVICE),
      keyring_(system_credential_store()) {}

TokenStore::TokenStore(std::string path, std::string service,
                       std::shared_ptr<CredentialStore> keyring)
    : path_(std::move(path)), service_(std::move(service)), keyring_(std::move(keyring)) {}

std::string TokenStore::account_for(const DeviceRecord& record) const {
  auto it = record.find("device_id");
  if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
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
  if (keyring_ && flag != record.end() && flag->is_boolean() && flag->get<bool>()) {
    try {
      auto secret = keyring_->get(service_, account_for(record));
      if (!secret || secret->empty()) return std::nullopt;
      record["device_token"] = *secret;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!non_empty_text(record, "device_token")) return std::nullopt;
  return record;
}

void TokenStore::save(const DeviceRecord& record) const {
  Json copy = record;
  if (keyring_ && non_empty_text(copy, "device_token")) {
    try {
      keyring_->set(service_, account_for(copy), copy["device_token"].get<std::string>());
      copy.erase("device_token");
      copy["in_keyring"] = true;
    } catch (const std::exception&) {
      // The store refused it: the token stays in the file.
    }
  }
  const std::string text = dump_line(copy);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path_);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path_);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path_);
}

void TokenStore::clear() const {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace vextrel
