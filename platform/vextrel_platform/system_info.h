// What system this is, who runs the program and where the running program lives.
#pragma once

#include <filesystem>
#include <string>

namespace vextrel {

// The running system's short name in lower case: "win32", "darwin", "linux", or another
// Unix system's own name (uname's, e.g. "freebsd"). Never throws. Any thread.
std::string system_name();

// The name this user logs in with, as UTF-8 text; "" when the system cannot say.
//   POSIX: the password database's entry for the real user id, then $USER.
//   Windows: GetUserNameW, then %USERNAME%.
// Never throws. Any thread.
std::string user_login_name();

// The full path of the running program's executable (Linux: /proc/self/exe; macOS:
// _NSGetExecutablePath, resolved; Windows: GetModuleFileNameW). Throws std::system_error or
// std::filesystem::filesystem_error when the system cannot say. Any thread.
std::filesystem::path executable_path();

}  // namespace vextrel
