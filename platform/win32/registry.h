// The per-user part of the Windows registry (HKEY_CURRENT_USER), for the Windows
// implementations of the platform's facilities (and their tests); no other system has one.
#pragma once

#include <optional>
#include <string>

namespace vextrel {

// An open registry key under HKEY_CURRENT_USER, for reading and setting string values.
// Names and data are UTF-8 text. Closed when destroyed. One thread at a time per key.
class UserRegistryKey {
 public:
  // Opens an existing key (e.g. R"(Software\Microsoft\Windows\CurrentVersion\Run)").
  // Throws std::system_error when the key cannot be opened.
  explicit UserRegistryKey(const std::string& subkey);
  ~UserRegistryKey();
  UserRegistryKey(const UserRegistryKey&) = delete;
  UserRegistryKey& operator=(const UserRegistryKey&) = delete;

  // Sets a string value (REG_SZ), replacing any earlier data; throws std::system_error.
  void set_string(const std::string& name, const std::string& data);
  // A string value (REG_SZ or REG_EXPAND_SZ, unexpanded); nothing when there is none.
  // Throws std::system_error when the value exists but cannot be read as a string.
  std::optional<std::string> get_string(const std::string& name) const;
  // Deletes a value; false when there was none. Throws std::system_error otherwise.
  bool delete_value(const std::string& name);

 private:
  void* key_ = nullptr;  // the HKEY
};

}  // namespace vextrel
