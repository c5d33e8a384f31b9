// The entries that start the program at log-in, as each system keeps them.
#include <stdexcept>
#include <system_error>

#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/login_start.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::login_start {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
  if (auto home = user_home_dir()) return utf8_path(*home);
  throw std::runtime_error("cannot find the home folder");
}

// Characters that XML text content cannot hold as they are.
std::string xml_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The executable as a desktop entry's Exec argument: inside the double quotes, '"', '`', '$'
// and '\' are escaped with a backslash and '%' is doubled (field codes).
std::string exec_quoted(const fs::path& executable) {
  std::string quoted = "\"";
  for (char c : path_utf8(executable)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// A desktop entry's string value with its own escapes (a backslash is written twice).
std::string entry_string(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string run_key_command(const fs::path& executable) {
  return "\"" + path_utf8(executable) + "\" --background";
}

std::string launch_agent_text(const fs::path& executable) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\"><dict><key>Label</key><string>") +
         std::string(LABEL) +
         "</string>\n"
         "<key>ProgramArguments</key><array><string>" +
         xml_text(path_utf8(executable)) +
         "</string><string>--background</string></array>\n"
         "<key>RunAtLoad</key><true/></dict></plist>\n";
}

std::string desktop_entry_text(const fs::path& executable) {
  return "[Desktop Entry]\nType=Application\nName=" + std::string(NAME) +
         "\nExec=" + entry_string(exec_quoted(executable) + " --background") + "\n";
}

fs::path launch_agent_path() {
  return home_dir() / "Library" / "LaunchAgents" / (std::string(LABEL) + ".plist");
}

fs::path desktop_entry_path() {
  const auto config = environment_value("XDG_CONFIG_HOME");
  fs::path base = config && !config->empty() ? utf8_path(*config) : home_dir() / ".config";
  return base / "autostart" / "vextrel.desktop";
}

void set_entry_file(bool on, const fs::path& path, const std::string& text) {
  if (!on) {
    fs::remove(path);  // false, not an error, when there is nothing to remove
    return;
  }
  fs::create_directories(path.parent_path());
  try {
    write_file_durably(path_utf8(path), text);
  } catch (const DurableWriteError& e) {
    throw fs::filesystem_error("cannot write the start-at-log-in entry", path, e.code());
  }
}

}  // namespace vextrel::login_start
