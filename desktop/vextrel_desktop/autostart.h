// Start with the computer: the tray's "Start with computer" registers the running program to
// start at the user's log-in, or removes that registration. How each system does it (the
// Run key, the LaunchAgent, the desktop entry) is vextrel_platform/login_start.h's.
#pragma once

#include <filesystem>
#include <optional>

namespace vextrel::desktop::autostart {

// The full path of the running program's executable.
std::filesystem::path executable_path();

// Registers (on) or removes (off) the start at log-in of `executable`, the running program
// when absent (looked up only when switching on). Removing what is not there succeeds. Any
// failure is thrown unchanged.
void set_enabled(bool on, const std::optional<std::filesystem::path>& executable = std::nullopt);

}  // namespace vextrel::desktop::autostart
