// OBS Studio's settings files as text: reading a whole file, the sections and keys of its
// INI files, and writing a file anew in one step.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vextrel::desktop {

// The byte-order mark a settings file may begin with; it is kept when the file is rewritten.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

struct TextFile {
  std::string text;  // UTF-8; invalid bytes replaced by U+FFFD; without the byte-order mark
  bool bom = false;  // the file began with EF BB BF
};

// Reads a whole file as UTF-8 text. Throws std::system_error when it cannot be read.
TextFile _read_text(const std::filesystem::path& path);
// Reads a whole file as it is: only the byte-order mark is taken off; bytes that
// are not UTF-8 stay as they are. Throws std::system_error when it cannot be read.
TextFile _read_bytes(const std::filesystem::path& path);

using IniSection = std::map<std::string, std::string>;
using IniValues = std::vector<std::pair<std::string, std::string>>;

// The keys of every [section] of that exact name; the last occurrence of a key wins.
IniSection ini_get_section(std::string_view text, std::string_view section);

// `text` with `values` set in the first [section]: the first line of each key is
// rewritten in place, missing keys follow the section's last non-blank line, and a
// missing section is appended. Line ends become CR LF when the text held any CR LF,
// LF otherwise; the result ends with one. Throws std::invalid_argument for a section
// name, key or value that would not survive as one INI line.
std::string ini_set_section(std::string_view text, std::string_view section,
                            const IniValues& values);

// The INI truth rule: "true" or "1", ignoring case and surrounding white space.
bool _b(const std::optional<std::string>& value);

// `text` without the white space around it, as INI keys and values are read.
std::string_view ini_trim(std::string_view text);

// Writes `content` to `target` + ".tmp" in the same folder, flushes it to disk and renames
// it over `target`, so the target is either the old file or the new one. An existing
// target's permission bits carry over; a new file gets `new_mode` (POSIX; on Windows it takes
// its folder's access list). Throws std::system_error ("cannot write", "cannot set the
// permissions of" or "cannot replace", and the path).
void replace_file(const std::filesystem::path& target, std::string_view content, unsigned new_mode);

}  // namespace vextrel::desktop
