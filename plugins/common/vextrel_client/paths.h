// Where things live: the configuration folder, the home folder, and the two
// file-naming rules that every writer of clip files uses.
#pragma once

#include <cstddef>
#include <string>

namespace vextrel {

// The largest small state file that is read: the device record, the desktop
// settings, a pending job record. Each is a few hundred bytes.
inline constexpr std::size_t MAX_STATE_FILE_BYTES = 1024 * 1024;

// Reads a small file whole. Only a regular file is read (a symbolic link to one
// counts); a FIFO, device or folder fails at once without waiting for a writer.
// Throws std::system_error: with EFBIG when the file holds more than
// `max_bytes`, with the system's error when it cannot be opened or read, with
// EINVAL when it is not a regular file.
std::string read_small_file(const std::string& path, std::size_t max_bytes = MAX_STATE_FILE_BYTES);

// The user's home folder ($HOME, then the password database; USERPROFILE on Windows).
std::string home_dir();

// The configuration folder (…/Vextrel under the system's per-user config base).
// Creates it, with missing parents, on every call; throws std::filesystem_error
// when it cannot be created.
std::string config_dir();

// A file-name fragment made from any text: runs of characters other than
// letters, numbers, "_", "." and "-" become one "_", underscores are stripped
// from both ends, the result is cut to 40 code points, and "" becomes "clip".
std::string safe_name(const std::string& text);

// The given path when nothing exists there, else the first free variant
// "stem-2.ext", "stem-3.ext", … (only the last extension moves behind the number).
std::string unique(const std::string& path);

// The n-th choice of a file name: the path itself for 1, else "-{n}" before
// its extension ("-2", "-3", … as `unique` counts).
std::string numbered_path(const std::string& path, unsigned n);

}  // namespace vextrel
