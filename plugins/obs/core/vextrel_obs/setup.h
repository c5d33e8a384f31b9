// Finding the Vextrel program, the plugin's own settings, and the command lines
// it runs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vextrel_client/clip_length.h"
#include "vextrel_client/facecam_rect.h"
#include "vextrel_client/typed_setting.h"
#include "vextrel_platform/process.h"

namespace vextrel::obs {

// The program's file name ("Vextrel", or "Vextrel.exe" on Windows).
inline const std::string PROGRAM_NAME = executable_file_name("Vextrel");

// Where the program was looked for, in order, and where it was found.
struct ProgramSearch {
  std::optional<std::filesystem::path> found;
  std::vector<std::filesystem::path> tried;  // folders
};

// Looks for Vextrel next to the plugin (`module_dir`), in the install prefix's
// bin folder (`prefix`; either may be empty), then in each folder of `path_env`
// (the PATH value, split as the system does). Only regular, executable files count.
//
// The prefix is VEXTREL_OBS_INSTALL_PREFIX, set in plugins/obs/CMakeLists.txt and read
// through install_prefix() below:
//   Linux: the build's install prefix (/usr for Debian's package), so <prefix>/bin/Vextrel.
//   Windows: %LOCALAPPDATA%/Programs/Vextrel, the per-user install folder, so
//     %LOCALAPPDATA%\Programs\Vextrel\bin\Vextrel.exe.
ProgramSearch find_program(const std::filesystem::path& module_dir,
                           const std::filesystem::path& prefix, const std::string& path_env);

// `text` with each %NAME% replaced by that environment variable's value (looked up with
// `env`), "%%" by "%". Nothing when a named variable is unset or empty, or a % is left
// unclosed: a folder built on an unknown one is not looked in.
std::optional<std::string> expand_environment_references(
    const std::string& text,
    const std::function<std::optional<std::string>(std::string_view)>& env);

// The text that says where Vextrel was looked for.
std::string not_found_text(const ProgramSearch& search);

// The clip lengths the dialog offers: CLIP_LENGTHS of vextrel_client/clip_length.h.
// The dialog's text fields are kept as trimmed_setting (vextrel_client/typed_setting.h) gives
// them.

// The plugin's settings, kept as JSON in OBS's folder for plugin settings.
struct PluginSettings {
  int seconds = 60;
  std::string layout, style, font;  // empty: the account's own choice
  std::string save_dir;             // the library root; empty: Vextrel's default
  // The name of the OBS source that shows the user's camera (vextrel_client/facecam_choice.h);
  // empty: the topmost webcam of the program scene, found by its kind.
  std::string facecam_source;
};

// Nearest offered length; 60 for anything unreadable.
int clamp_length(int seconds);

// A missing or unreadable file gives the defaults; unknown keys are ignored.
PluginSettings load_settings(const std::filesystem::path& file);
// Writes the whole file under a temporary name first, then moves it in place.
// Throws std::system_error when it cannot.
void save_settings(const std::filesystem::path& file, const PluginSettings& settings);

// The command lines. `program` is Vextrel's path. `facecam`, where the webcam shows on the
// canvas, goes last as "--facecam=X,Y,W,H" (facecam_text) when there is one.
std::vector<std::string> process_command(const std::filesystem::path& program,
                                         const PluginSettings& settings, const std::string& replay,
                                         const std::string& scene,
                                         const std::optional<FacecamRect>& facecam = std::nullopt);
std::vector<std::string> query_command(const std::filesystem::path& program, const char* flag,
                                       const PluginSettings& settings);

}  // namespace vextrel::obs
