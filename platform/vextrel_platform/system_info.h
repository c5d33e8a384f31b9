// What system this is and where the running program lives.
#pragma once

#include <filesystem>
#include <string>

namespace vextrel {

// The running system's short name in lower case: "win32", "darwin", "linux", or another
// Unix system's own name (uname's, e.g. "freebsd"). Never throws. Any thread.
std::string system_name();

// The full path of the running program's executable (Linux: /proc/self/exe; macOS:
// _NSGetExecutablePath, resolved; Windows: GetModuleFileNameW). Throws std::system_error or
// std::filesystem::filesystem_error when the system cannot say. Any thread.
std::filesystem::path executable_path();

}  // namespace vextrel
