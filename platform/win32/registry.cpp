#include "win32/registry.h"

#include <system_error>

#include "vextrel_platform/utf16_win32.h"

namespace vextrel {
namespace {

[[noreturn]] void fail(LSTATUS rc, const std::string& what) {
  throw std::system_error(static_cast<int>(rc), std::system_category(), what);
}

}  // namespace

UserRegistryKey::UserRegistryKey(const std::string& subkey) {
  HKEY key = nullptr;
  // Opens without creating, so a missing subkey throws. KEY_SET_VALUE covers deleting values as
  // well as setting them.
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, utf16::widen(subkey).c_str(), 0,
                               KEY_SET_VALUE | KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) fail(rc, "cannot open the registry key " + subkey);
  key_ = key;
}

UserRegistryKey::~UserRegistryKey() { ::RegCloseKey(static_cast<HKEY>(key_)); }

void UserRegistryKey::set_string(const std::string& name, const std::string& data) {
  const std::wstring value = utf16::widen(data);
  // The size is in bytes and includes the terminating null: "ab" is stored as 6 bytes.
  LSTATUS rc = ::RegSetValueExW(static_cast<HKEY>(key_), utf16::widen(name).c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) fail(rc, "cannot set the registry value " + name);
}

std::optional<std::string> UserRegistryKey::get_string(const std::string& name) const {
  const std::wstring wide_name = utf16::widen(name);
  // Expandable strings are accepted too, but come back with names such as %PATH% left as they are.
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  for (int attempt = 0; attempt < 4; ++attempt) {  // the value may grow between the calls
    DWORD bytes = 0;
    LSTATUS rc = ::RegGetValueW(static_cast<HKEY>(key_), nullptr, wide_name.c_str(), flags,
                                nullptr, nullptr, &bytes);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) fail(rc, "cannot read the registry value " + name);
    // Leaves one unit more than the reported size. `bytes` is then reset to the whole capacity,
    // because the call takes the capacity in and hands the used size back.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    rc = ::RegGetValueW(static_cast<HKEY>(key_), nullptr, wide_name.c_str(), flags, nullptr,
                        value.data(), &bytes);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) fail(rc, "cannot read the registry value " + name);
    // The returned size counts the terminating null, and the stored data may end in further ones.
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return utf16::narrow(value);
  }
  fail(ERROR_MORE_DATA, "cannot read the registry value " + name);
}

bool UserRegistryKey::delete_value(const std::string& name) {
  LSTATUS rc = ::RegDeleteValueW(static_cast<HKEY>(key_), utf16::widen(name).c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) fail(rc, "cannot delete the registry value " + name);
  return true;
}

}  // namespace vextrel
