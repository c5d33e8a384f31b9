// The tray application's hotkey run with the real OBS Studio, as a streamer makes it: OBS
// connected to the tray, its replay buffer started by the tray, Ctrl+Shift+C pressed on the
// desktop, and the Short made by the local clip service.
#pragma once

#include <filesystem>
#include <string>

#include "support/desktop_stack.h"

namespace vextrel::desktop {
class OBSClient;
}

namespace vextrel::testing {

// A Short the tray announced: its notification's body and the file it names.
struct AnnouncedShort {
  std::string notification;  // "Your Short is ready: PATH"
  std::filesystem::path path;
};

// Waits (30 s) until OBS's replay buffer records, asking through `obs`; lets 3 s of video
// into it; presses `keys` (xdotool's names; the default hotkey Ctrl+Shift+C unless told) on
// `stack`'s display; and waits (240 s) for the tray's notification "Your Short is ready:
// PATH", which `made` then holds. Each step is a fatal gtest assertion: call it within
// ASSERT_NO_FATAL_FAILURE.
void hotkey_to_short(const DesktopStack& stack, desktop::OBSClient& obs, AnnouncedShort& made,
                     const std::string& keys = "ctrl+shift+c");

}  // namespace vextrel::testing
