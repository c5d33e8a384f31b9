/*
 * Writes or removes the per-user entry that starts the program at log-in. set_enabled picks one of
 * three forms from the platform name: a registry value, a LaunchAgent file or a desktop entry. The
 * two file forms share set_file, which either writes the complete text or deletes the file, so no
 * old entry is read or merged. Each form has its own text builder, because the escaping rules of
 * XML, desktop entries and the Run value differ.
 */
#include "vextrel_desktop/autostart.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/registry.h"
#include "vextrel_platform/system_info.h"

namespace vextrel::desktop::autostart {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
  if (auto home = user_home_dir()) return utf8_path(*home);
  throw std::runtime_error("cannot find the home folder");
}

// Characters that XML text content cannot hold as they are.
std::string xml_text(const std::string& text) {
  // Working byte by byte is enough for UTF-8, because the bytes of a multi-byte character are all
  // 0x80 or above and cannot match these three. Quotes stay as they are, since the result is
  // placed in element content and not in an attribute.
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

// The start command as a desktop entry's Exec value. Inside the double quotes, '"', '`',
// '$' and '\' are escaped with a backslash, '%' is doubled (field codes), and the value's
// own string escapes apply on top (a backslash is written twice).
std::string exec_value(const fs::path& executable) {
  // Two passes, inner quoting first. The path /opt/a$b becomes "/opt/a\$b" here, and the second
  // pass doubles the backslash, so the file holds "/opt/a\\$b" --background. A backslash in the
  // path therefore ends up as four. Swapping the passes would leave the quoting backslashes
  // undoubled.
  std::string quoted = "\"";
  for (char c : path_utf8(executable)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" --background";
  std::string out;
  for (char c : quoted) {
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
         "\nExec=" + exec_value(executable) + "\n";
}

// The parent folders are created first, as a new user account may not have them. A failed write is
// thrown again as a filesystem_error so that the message carries the path as well as the error
// code.
void write_whole(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  try {
    write_file_durably(path_utf8(path), text);
  } catch (const DurableWriteError& e) {
    throw fs::filesystem_error("cannot write the start-at-log-in entry", path, e.code());
  }
}

void set_file(bool on, const fs::path& path, const std::string& text) {
  if (on)
    write_whole(path, text);
  else
    fs::remove(path);  // false, not an error, when there is nothing to remove
}

// The registry as the platform layer gives it.
class UserKey : public RegistryKey {
 public:
  // Constructing the member opens the key, so an open failure surfaces from open_current_user_key
  // and no half-open UserKey is handed out.
  explicit UserKey(const std::string& subkey) : key_(subkey) {}
  void set_string(const std::string& name, const std::string& data) override {
    key_.set_string(name, data);
  }
  bool delete_value(const std::string& name) override { return key_.delete_value(name); }

 private:
  UserRegistryKey key_;
};

class UserRegistry : public Registry {
 public:
  std::unique_ptr<RegistryKey> open_current_user_key(const std::string& subkey) override {
    return std::make_unique<UserKey>(subkey);
  }
};

}  // namespace

Registry& system_registry() {
  // Checked on every call, before the static object is first built. The returned reference stays
  // valid until the process ends.
  if (!has_user_registry())
    throw std::runtime_error("the Windows registry is not available on this system");
  static UserRegistry registry;
  return registry;
}

std::string current_platform() { return system_name(); }

// The qualification is needed: a plain executable_path() would find this function itself and
// recurse.
fs::path executable_path() { return vextrel::executable_path(); }

std::string start_command(const fs::path& executable) {
  return "\"" + path_utf8(executable) + "\" --background";
}

fs::path launch_agent_path() {
  return home_dir() / "Library" / "LaunchAgents" / (std::string(LABEL) + ".plist");
}

fs::path desktop_entry_path() {
  // An empty variable counts as unset. The home folder is looked up only in that case, so a
  // missing home does not matter when the variable is set.
  const auto config = environment_value("XDG_CONFIG_HOME");
  fs::path base = config && !config->empty() ? utf8_path(*config) : home_dir() / ".config";
  return base / "autostart" / "vextrel.desktop";
}

void set_enabled(bool on, std::string_view platform, const AutostartOptions& options) {
  // Called only when switching on, so removing an entry works without finding the executable.
  auto executable = [&] { return options.executable ? *options.executable : executable_path(); };

  // Only the beginning is compared, so "win32" matches while "darwin", which merely ends in "win",
  // goes on to the next branch.
  if (platform.substr(0, 3) == "win") {
    Registry& registry = options.registry ? *options.registry : system_registry();
    std::unique_ptr<RegistryKey> key = registry.open_current_user_key(std::string(RUN_KEY));
    if (on)
      key->set_string(std::string(NAME), start_command(executable()));
    else
      key->delete_value(std::string(NAME));
  } else if (platform == "darwin") {
    set_file(on, launch_agent_path(), on ? launch_agent_text(executable()) : "");
  } else {
    set_file(on, desktop_entry_path(), on ? desktop_entry_text(executable()) : "");
  }
}

}  // namespace vextrel::desktop::autostart
