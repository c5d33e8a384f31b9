// The dialogs on macOS: AppleScript run through osascript, on the calling thread. AppleScript's
// dialog has one text field, so a form asks its fields one after the other.
#include "vextrel_platform/process.h"
#include "vextrel_desktop/app.h"

namespace vextrel::desktop {
namespace {

// Gives the script's output trimmed at both ends, or nullopt when osascript exits non-zero or
// run_process throws a std::exception.
std::optional<std::string> run_osascript(const std::string& script) {
  try {
    ProcessResult r = run_process({"osascript", "-e", script});
    if (r.exit_code != 0) return std::nullopt;
    std::string out = r.out;
    const char* ws = " \t\r\n";
    // All-blank output gives npos here, so the whole string is erased; below, npos + 1 wraps to 0,
    // a valid position in an empty string.
    out.erase(0, out.find_first_not_of(ws));
    out.erase(out.find_last_not_of(ws) + 1);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                    const std::string& default_text) {
  return run_osascript(applescript_ask_text(title, prompt, default_text));
}

std::optional<std::vector<std::string>> ask_texts(const std::string& title,
                                                  const std::vector<TextField>& fields) {
  std::vector<std::string> texts;
  for (const TextField& field : fields) {
    std::optional<std::string> text = ask_text(title, field.label, field.text);
    if (!text) return std::nullopt;
    texts.push_back(*text);
  }
  return texts;
}

// The default folder is ignored: the script is built from the title alone.
std::optional<std::string> ask_folder(const std::string& title, const std::string&) {
  return run_osascript(applescript_ask_folder(title));
}

}  // namespace vextrel::desktop
