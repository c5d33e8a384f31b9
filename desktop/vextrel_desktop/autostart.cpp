#include "vextrel_desktop/autostart.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace vextrel::desktop::autostart {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
#ifdef _WIN32
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return profile;
  throw std::runtime_error("cannot find the home folder (USERPROFILE is not set)");
#else
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  throw std::runtime_error("cannot find the home folder (HOME is not set)");
#endif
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

// The start command as a desktop entry's Exec value. Inside the double quotes, '"', '`',
// '$' and '\' are escaped with a backslash, '%' is doubled (field codes), and the value's
// own string escapes apply on top (a backslash is written twice).
std::string exec_value(const fs::path& executable) {
  std::string quoted = "\"";
  for (char c : executable.string()) {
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
         xml_text(executable.string()) +
         "</string><string>--background</string></array>\n"
         "<key>RunAtLoad</key><true/></dict></plist>\n";
}

std::string desktop_entry_text(const fs::path& executable) {
  return "[Desktop Entry]\nType=Application\nName=" + std::string(NAME) +
         "\nExec=" + exec_value(executable) + "\n";
}

void write_whole(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw fs::filesystem_error("cannot write the start-at-log-in entry", path,
                               std::make_error_code(std::errc::permission_denied));
  out << text;
  out.close();
  if (!out)
    throw fs::filesystem_error("cannot write the start-at-log-in entry", path,
                               std::make_error_code(std::errc::io_error));
}

void set_file(bool on, const fs::path& path, const std::string& text) {
  if (on)
    write_whole(path, text);
  else
    fs::remove(path);  // false, not an error, when there is nothing to remove
}

#ifdef _WIN32
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

class WindowsKey : public RegistryKey {
 public:
  explicit WindowsKey(HKEY key) : key_(key) {}
  ~WindowsKey() override { RegCloseKey(key_); }
  void set_string(const std::string& name, const std::string& data) override {
    std::wstring value = widen(data);
    LSTATUS rc = RegSetValueExW(key_, widen(name).c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS)
      throw std::system_error(static_cast<int>(rc), std::system_category(),
                              "cannot set the registry value " + name);
  }
  bool delete_value(const std::string& name) override {
    LSTATUS rc = RegDeleteValueW(key_, widen(name).c_str());
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    if (rc != ERROR_SUCCESS)
      throw std::system_error(static_cast<int>(rc), std::system_category(),
                              "cannot delete the registry value " + name);
    return true;
  }

 private:
  HKEY key_;
};

class WindowsRegistry : public Registry {
 public:
  std::unique_ptr<RegistryKey> open_current_user_key(const std::string& subkey) override {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS)
      throw std::system_error(static_cast<int>(rc), std::system_category(),
                              "cannot open the registry key " + subkey);
    return std::make_unique<WindowsKey>(key);
  }
};
#endif

}  // namespace

Registry& system_registry() {
#ifdef _WIN32
  static WindowsRegistry registry;
  return registry;
#else
  throw std::runtime_error("the Windows registry is not available on this system");
#endif
}

std::string current_platform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unix";
#endif
}

fs::path executable_path() {
#if defined(_WIN32)
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "cannot find the program's path");
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
#elif defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0)
    throw std::runtime_error("cannot find the program's path");
  return fs::canonical(buffer.c_str());
#else
  return fs::read_symlink("/proc/self/exe");
#endif
}

std::string start_command(const fs::path& executable) {
  return "\"" + executable.string() + "\" --background";
}

fs::path launch_agent_path() {
  return home_dir() / "Library" / "LaunchAgents" / (std::string(LABEL) + ".plist");
}

fs::path desktop_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base = config && *config ? fs::path(config) : home_dir() / ".config";
  return base / "autostart" / "vextrel.desktop";
}

void set_enabled(bool on, std::string_view platform, const AutostartOptions& options) {
  auto executable = [&] { return options.executable ? *options.executable : executable_path(); };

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
