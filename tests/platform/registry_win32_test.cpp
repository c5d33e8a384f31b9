// The per-user registry under Windows (or Wine): a Run-key value set, read back with the
// system's own RegGetValueW, and deleted.
#include "win32/registry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <system_error>

#include "vextrel_platform/crypto.h"

namespace vextrel {
namespace {

// Writes a value under the user's Run key through UserRegistryKey and reads it back both through
// that class and straight from the system, so an encoding error made alike in its setter and
// getter still shows. A random value name keeps runs apart, and the round trip ends by deleting
// the value. A second test covers opening a key that does not exist.
constexpr const char* RUN_KEY = R"(Software\Microsoft\Windows\CurrentVersion\Run)";

// A value name of this run only.
std::string fresh_name() {
  std::string name = "VextrelTest-";
  // The low four bits of a byte pick one hex digit, 0xA7 giving "7", so six bytes make six digits.
  for (unsigned char c : secure_random_bytes(6)) name += "0123456789abcdef"[c & 15];
  return name;
}

std::wstring read_with_system(const std::string& name) {
  const std::wstring wide_name(name.begin(), name.end());  // ASCII names only
  wchar_t buf[512] = {};
  // The size is in bytes, not characters, and the call overwrites it with the size read.
  DWORD bytes = sizeof buf;
  LSTATUS rc = ::RegGetValueW(HKEY_CURRENT_USER, LR"(Software\Microsoft\Windows\CurrentVersion\Run)",
                              wide_name.c_str(), RRF_RT_REG_SZ, nullptr, buf, &bytes);
  return rc == ERROR_SUCCESS ? std::wstring(buf) : L"<missing>";
}

TEST(Registry, RunKeyValueRoundTrip) {
  const std::string name = fresh_name();
  // "C:\Programme\Vidéos ビデオ\Vextrel.exe" --background, as UTF-8.
  const std::string command =
      "\"C:\\Programme\\Vid\xC3\xA9os \xE3\x83\x93\xE3\x83\x87\xE3\x82\xAA\\Vextrel.exe\" "
      "--background";
  {
    UserRegistryKey key(RUN_KEY);
    EXPECT_EQ(key.get_string(name), std::nullopt);
    // The shorter text is set first so that the second call has to replace an existing value.
    key.set_string(name, "earlier");
    key.set_string(name, command);
    EXPECT_EQ(key.get_string(name), command);
  }
  EXPECT_EQ(read_with_system(name),
            L"\"C:\\Programme\\Vid\u00E9os \u30D3\u30C7\u30AA\\Vextrel.exe\" --background");

  UserRegistryKey key(RUN_KEY);
  EXPECT_TRUE(key.delete_value(name));
  // Deleting an absent value reports false rather than throwing.
  EXPECT_FALSE(key.delete_value(name));
  EXPECT_EQ(key.get_string(name), std::nullopt);
  EXPECT_EQ(read_with_system(name), L"<missing>");
}

TEST(Registry, AMissingKeyIsAnError) {
  try {
    UserRegistryKey key(R"(Software\Vextrel Test\No Such Key)");
    FAIL() << "opened a key that does not exist";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND);
  }
}

}  // namespace
}  // namespace vextrel
