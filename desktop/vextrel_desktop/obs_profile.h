// The current OBS profile's output settings: its replay buffer, switched on with a length
// while OBS is closed.
#pragma once

#include <filesystem>
#include <optional>

namespace vextrel::desktop {

// The current profile's settings file: basic/profiles/{ProfileDir}/basic.ini,
// with ProfileDir from [Basic] of user.ini, else of global.ini. Nothing when no
// profile is recorded or its basic.ini does not exist.
std::optional<std::filesystem::path> current_profile_ini(const std::filesystem::path& obs_dir);

// True when the profile's basic.ini holds RecRB=true and RecRBTime={seconds}
// under both [SimpleOutput] and [AdvOut].
bool profile_replay_buffer_on(const std::filesystem::path& basic_ini, int seconds);

// Writes RecRB=true and RecRBTime={seconds} under [SimpleOutput] and [AdvOut]
// when any of them differs (through a temporary file moved over it); every
// other line stays byte for byte. True when the file was written. Call only
// while OBS is not running.
bool enable_profile_replay_buffer(const std::filesystem::path& basic_ini, int seconds);

}  // namespace vextrel::desktop
