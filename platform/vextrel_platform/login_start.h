// Starting the tray program at the user's log-in, with the system's own per-user mechanism:
//
//   Windows  the string value "Vextrel" in the per-user Run key (RUN_KEY under
//            HKEY_CURRENT_USER), holding run_key_command(executable)
//   macOS    the LaunchAgent ~/Library/LaunchAgents/com.vextrel.desktop.plist, holding
//            launch_agent_text(executable)
//   others   the desktop entry $XDG_CONFIG_HOME/autostart/vextrel.desktop (~/.config when
//            XDG_CONFIG_HOME is unset or empty), holding desktop_entry_text(executable)
//
// The program so started gets the single argument "--background". Nothing keeps state here:
// starting rewrites the whole entry with the executable given. The texts and places of every
// system's entry are plain functions, the same on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vextrel::login_start {

// The Run value's name and the desktop entry's Name.
inline constexpr std::string_view NAME = "Vextrel";
// The LaunchAgent's job label.
inline constexpr std::string_view LABEL = "com.vextrel.desktop";
inline constexpr std::string_view RUN_KEY = R"(Software\Microsoft\Windows\CurrentVersion\Run)";

// The Run value: the quoted executable and "--background".
std::string run_key_command(const std::filesystem::path& executable);
// The LaunchAgent's whole file: the label, the executable (as XML text) and "--background",
// run at load.
std::string launch_agent_text(const std::filesystem::path& executable);
// The desktop entry's whole file: Type, Name and an Exec value that quotes the executable
// and adds "--background".
std::string desktop_entry_text(const std::filesystem::path& executable);

// ~/Library/LaunchAgents/com.vextrel.desktop.plist. Throws std::runtime_error when no home
// folder is known.
std::filesystem::path launch_agent_path();
// <config home>/autostart/vextrel.desktop; the config home is $XDG_CONFIG_HOME, else
// ~/.config. Throws std::runtime_error when it needs a home folder and none is known.
std::filesystem::path desktop_entry_path();

// An entry that is a file of its own (the desktop entry, the LaunchAgent): writes `text` as
// the whole file at `path` (its folders created, the old file replaced in one step), or,
// with `on` false, removes it; removing what is not there succeeds. Throws
// std::filesystem::filesystem_error.
void set_entry_file(bool on, const std::filesystem::path& path, const std::string& text);

// Registers this system's entry that starts `executable` at log-in, replacing an earlier
// one. Any failure is thrown (std::system_error, std::filesystem::filesystem_error,
// std::runtime_error).
void start_at_login(const std::filesystem::path& executable);
// Removes that entry; removing what is not there succeeds. Any failure is thrown.
void stop_starting_at_login();

}  // namespace vextrel::login_start
