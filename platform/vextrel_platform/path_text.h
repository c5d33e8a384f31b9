// Paths as UTF-8 text. Every path the program keeps, prints or writes into a record is UTF-8
// on every system; these two are the only way between such text and std::filesystem::path.
// (On Windows a path built straight from a std::string is read in the ANSI code page, and
// path::string() converts back to it, so a folder named "Vidéos" or "ビデオ" would be lost.)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vextrel {

// The path named by UTF-8 text.
std::filesystem::path utf8_path(std::string_view text);

// A path as UTF-8 text.
std::string path_utf8(const std::filesystem::path& path);

}  // namespace vextrel
