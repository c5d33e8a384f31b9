// Where things live: the configuration folder, the home folder, and the two
// file-naming rules that every writer of clip files uses.
#pragma once

#include <string>

namespace vextrel {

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

}  // namespace vextrel
