// Start with the computer: registers the program to start at the user's log-in with the
// system's own per-user mechanism, or removes that registration.
//
//   Windows  the string value "Vextrel" in the per-user Run key (RUN_KEY under
//            HKEY_CURRENT_USER)
//   macOS    the LaunchAgent ~/Library/LaunchAgents/com.vextrel.desktop.plist
//   others   the desktop entry $XDG_CONFIG_HOME/autostart/vextrel.desktop (~/.config when
//            XDG_CONFIG_HOME is unset or empty)
//
// The program so started gets the single argument "--background". Nothing keeps state here:
// switching on rewrites the whole entry with the executable's current path.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vextrel::desktop::autostart {

// The registry value's name and the desktop entry's Name.
inline constexpr std::string_view NAME = "Vextrel";
// The LaunchAgent's job label.
inline constexpr std::string_view LABEL = "com.vextrel.desktop";
inline constexpr std::string_view RUN_KEY = R"(Software\Microsoft\Windows\CurrentVersion\Run)";

// An open registry key; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // Sets a string value (REG_SZ), replacing any earlier data.
  virtual void set_string(const std::string& name, const std::string& data) = 0;
  // Deletes a value; false when there was none.
  virtual bool delete_value(const std::string& name) = 0;
};

// The per-user part of the Windows registry.
class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key under HKEY_CURRENT_USER for setting values; throws when it cannot.
  virtual std::unique_ptr<RegistryKey> open_current_user_key(const std::string& subkey) = 0;
};

// The real registry on Windows; elsewhere throws std::runtime_error.
Registry& system_registry();

// The name of the running system: "win32", "darwin", "linux", or another name for the other
// Unix systems.
std::string current_platform();

// The full path of the running program's executable.
std::filesystem::path executable_path();

// The command that starts the program at log-in: the quoted executable and "--background".
std::string start_command(const std::filesystem::path& executable);

std::filesystem::path launch_agent_path();   // ~/Library/LaunchAgents/com.vextrel.desktop.plist
std::filesystem::path desktop_entry_path();  // <config home>/autostart/vextrel.desktop

struct AutostartOptions {
  std::optional<std::filesystem::path> executable;  // the running program when absent
  Registry* registry = nullptr;                     // system_registry() when absent
};

// Registers (on) or removes (off) the start at log-in in the form of `platform`: a name that
// begins with "win" selects the registry value, "darwin" the LaunchAgent, any other the
// desktop entry. Removing what is not there succeeds. Any failure is thrown unchanged.
void set_enabled(bool on, std::string_view platform = current_platform(),
                 const AutostartOptions& options = {});

}  // namespace vextrel::desktop::autostart
