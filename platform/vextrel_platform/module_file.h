// The loaded file (program, shared library or DLL) that holds this code. The OBS plugin finds
// what it installs beside itself through it.
//   POSIX: dladdr on a function of this file.
//   Windows: GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) on a function of this
//     file, then GetModuleFileNameW (long paths included).
#pragma once

#include <filesystem>

namespace vextrel {

// The file's path; empty when the system cannot tell. Any thread; never throws.
std::filesystem::path this_module_file();

}  // namespace vextrel
