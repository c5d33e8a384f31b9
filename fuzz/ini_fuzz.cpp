// ini_get_section / ini_set_section on arbitrary text. Besides memory errors it
// checks that a write can be read back and that writing the same values twice
// changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vextrel_desktop/ini_file.h"

using namespace vextrel::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The part after the last NUL, without line breaks, serves as the password.
  std::string password;
  if (auto nul = input.rfind('\0'); nul != std::string::npos) {
    for (char c : input.substr(nul + 1))
      if (c != '\r' && c != '\n') password += c;
    input.resize(nul);
  }
  const IniValues values = {{"FirstLoad", "false"},
                            {"ServerEnabled", "true"},
                            {"ServerPort", "4455"},
                            {"AuthRequired", "true"},
                            {"ServerPassword", password}};

  IniSection before = ini_get_section(input, "OBSWebSocket");
  (void)before;
  std::string once = ini_set_section(input, "OBSWebSocket", values);
  if (once.empty() || once.back() != '\n') abort();
  if (ini_set_section(once, "OBSWebSocket", values) != once) abort();
  IniSection after = ini_get_section(once, "OBSWebSocket");
  for (const auto& [key, value] : values)
    if (!after.count(key)) abort();
  return 0;
}
