// Settings on arbitrary "desktop.json" contents: loading never fails, and the
// values the program relies on come out usable (a whole number of seconds in
// 30..120, a hotkey that parses).
#include "scratch.h"
#include "vextrel_desktop/settings.h"

using vextrel::desktop::Settings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = fuzz::scratch() / "desktop.json";
  fuzz::put(file, data, size);
  Settings settings(file);
  const auto seconds = settings["seconds"];
  if (!seconds.is_number_integer() || seconds.get<long long>() < 30 ||
      seconds.get<long long>() > 120)
    abort();
  const auto hotkey = settings["hotkey"];
  if (!hotkey.is_string()) abort();
  (void)vextrel::desktop::parse_hotkey(hotkey.get<std::string>());  // must not throw
  const auto all = settings.data();
  for (const auto& [key, value] : all.items()) (void)settings[key];
  return 0;
}
