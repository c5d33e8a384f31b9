/*
 * Reads settings files into memory, looks up and edits INI sections as plain text, and writes a
 * file anew. The two readers take a byte-order mark off and record it in `bom`; ini_get_section
 * and ini_set_section then work on the text alone, and replace_file writes exactly the content it
 * is handed, so a caller that wants the mark back puts it in front first. Edits go line by line,
 * so lines that hold none of the given keys keep their text and order. File failures leave as
 * std::system_error with the path in the message.
 */
#include "vextrel_desktop/ini_file.h"

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "vextrel_client/unicode.h"
#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view WHITESPACE = " \t\n\r\v\f";

// The result is a view into `s` and lives no longer than its characters. Text of white space alone
// gives an empty view, and past that test find_last_not_of is sure to find something.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(WHITESPACE);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(WHITESPACE);
  return s.substr(b, e - b + 1);
}

bool blank(std::string_view s) {
  return trim(s).empty();
}

// Lines of `text`, split at CR LF, LF or CR; a final line end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    // Steps over the LF of a CR LF pair, so "a\r\nb" gives "a" and "b" with no empty line between
    // them.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The size test keeps a lone "[" from counting as both brackets; "[]" is a header with an empty
// name.
bool is_header(std::string_view trimmed) {
  return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

[[noreturn]] void fail_io(const std::string& what, const fs::path& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path_utf8(path));
}

}  // namespace

std::string_view ini_trim(std::string_view text) {
  return trim(text);
}

void replace_file(const fs::path& target, std::string_view content, unsigned new_mode) {
  using Step = DurableWriteError::Step;
  DurableWriteOptions options;
  options.owner_only = true;
  options.keep_mode = true;
  options.new_mode = new_mode;
  try {
    write_file_durably(path_utf8(target), content, options);
  } catch (const DurableWriteError& e) {
    // The wording follows the step that failed; a step without wording of its own reads as "cannot
    // write".
    const char* what = e.step() == Step::create || e.step() == Step::write ? "cannot write"
                       : e.step() == Step::permissions ? "cannot set the permissions of"
                       : e.step() == Step::replace     ? "cannot replace"
                                                       : "cannot write";
    // The path named is the one the exception carries, which need not be `target`.
    fail_io(what, utf8_path(e.path()), e.code().value());
  }
}

TextFile _read_text(const fs::path& path) {
  // Binary mode keeps CR LF as it stands on Windows too; ini_set_section looks for it to choose
  // its line ends.
  std::ifstream f(path, std::ios::binary);
  // A stream that fails to open need not set errno, so EIO stands in for zero and the error does
  // not read as success.
  if (!f) fail_io("cannot read", path, errno ? errno : EIO);
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) fail_io("cannot read", path, EIO);
  std::string bytes = std::move(s).str();
  TextFile out;
  std::string_view view(bytes);
  if (view.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
    out.bom = true;
    view.remove_prefix(UTF8_BOM.size());
  }
  // Decoding and encoding again is what replaces invalid bytes, so the text may differ from the
  // file; _read_bytes skips this step.
  out.text = encode_utf8(decode_utf8(view));
  return out;
}

TextFile _read_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail_io("cannot read", path, errno ? errno : EIO);
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) fail_io("cannot read", path, EIO);
  TextFile out;
  out.text = std::move(s).str();
  if (std::string_view(out.text).substr(0, UTF8_BOM.size()) == UTF8_BOM) {
    out.bom = true;
    out.text.erase(0, UTF8_BOM.size());
  }
  return out;
}

IniSection ini_get_section(std::string_view text, std::string_view section) {
  IniSection result;
  bool inside = false;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (is_header(line)) {
      // Any other header ends the section, and a later one of the same name opens it again, adding
      // to the same map. Spaces inside the brackets count: "[ Video ]" is not "Video".
      inside = line.substr(1, line.size() - 2) == section;
      continue;
    }
    if (!inside) continue;
    // Only the first '=' splits the line, so "a=b=c" gives key "a" and value "b=c". A line without
    // one is passed over.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    result[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return result;
}

namespace {

bool breaks_line(std::string_view s) {
  return s.find_first_of("\r\n") != s.npos;
}

// Throws std::invalid_argument for a section name, key or value that would not survive as
// one INI line.
void check_storable(std::string_view section, const IniValues& values) {
  if (breaks_line(section)) throw std::invalid_argument("INI section name with a line break");
  for (const auto& [key, value] : values) {
    // The empty test must come before front(), which needs at least one character. A key holding
    // '=' would be split in the wrong place when read back, and one starting with '[' would look
    // like the start of another section.
    if (trim(key).empty() || breaks_line(key) || key.find('=') != std::string::npos ||
        trim(key).front() == '[')
      throw std::invalid_argument("unusable INI key \"" + key + "\"");
    if (breaks_line(value))
      throw std::invalid_argument("the value of INI key " + key + " holds a line break");
  }
}

std::string entry(const std::string& key, const std::string& value) {
  return key + "=" + value;
}

// A new section at the end, after a blank line when the last line is not blank.
void append_section(std::vector<std::string>& lines, const std::string& header,
                    const IniValues& values) {
  // Empty text gets no separator, so the header becomes its first line.
  if (!lines.empty() && !blank(lines.back())) lines.emplace_back();
  lines.push_back(header);
  for (const auto& [key, value] : values) lines.push_back(entry(key, value));
}

// The section whose header is lines[head]: the first line of each key rewritten in place,
// the missing keys after its last non-blank line.
void set_in_section(std::vector<std::string>& lines, size_t head, const IniValues& values) {
  // The section's lines are head + 1 up to but not including `end`, the next line starting with
  // '[' or the end of the text.
  size_t end = head + 1;
  while (end < lines.size() && trim(lines[end]).substr(0, 1) != "[") ++end;

  // Marks the entries of `values` already placed, so each is written once; whatever stays false is
  // added as a missing key.
  std::vector<bool> written(values.size(), false);
  for (size_t i = head + 1; i < end; ++i) {
    size_t eq = lines[i].find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = trim(std::string_view(lines[i]).substr(0, eq));
    for (size_t k = 0; k < values.size(); ++k) {
      if (written[k] || values[k].first != key) continue;
      // The whole line is replaced, so spacing around '=' goes: "a = 1" set to 2 becomes "a=2".
      lines[i] = entry(values[k].first, values[k].second);
      written[k] = true;
      break;
    }
  }

  // Steps back over trailing blank lines so that they go on separating this section from the next.
  // With the header at 0, "a=1" at 1, a blank line at 2 and the next header at 3, `end` is 3 and
  // new keys go in at 2. In a section without keys they go right below the header.
  size_t at = end;
  while (at > head + 1 && blank(lines[at - 1])) --at;
  std::vector<std::string> missing;
  for (size_t k = 0; k < values.size(); ++k)
    if (!written[k]) missing.push_back(entry(values[k].first, values[k].second));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), missing.begin(), missing.end());
}

}  // namespace

std::string ini_set_section(std::string_view text, std::string_view section,
                            const IniValues& values) {
  // Checked before anything is built, so unusable input throws and gives no partial text.
  check_storable(section, values);
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string> lines;
  for (std::string_view l : split_lines(text)) lines.emplace_back(l);

  const std::string header = "[" + std::string(section) + "]";
  // Ends equal to lines.size() when no line is this header, which selects appending.
  size_t head = 0;
  while (head < lines.size() && trim(lines[head]) != header) ++head;
  if (head == lines.size())
    append_section(lines, header, values);
  else
    set_in_section(lines, head, values);

  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += eol;
  }
  return out;
}

// A missing value is false, and so is any other word, such as "yes".
bool _b(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string t(trim(*value));
  // The cast to unsigned char is needed because tolower is undefined for negative char values
  // other than EOF.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "true" || t == "1";
}

}  // namespace vextrel::desktop
