#include "vextrel_client/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "vextrel_client/unicode.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::string home_dir() {
#ifdef _WIN32
  std::string home = env_or_empty("USERPROFILE");
  if (!home.empty()) return home;
#endif
  std::string home_env = env_or_empty("HOME");
  if (!home_env.empty()) return home_env;
#ifndef _WIN32
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
  return ".";
}

std::string config_dir() {
  fs::path base;
#if defined(_WIN32)
  base = env_or_empty("APPDATA");
  if (base.empty()) base = home_dir();
#elif defined(__APPLE__)
  base = fs::path(home_dir()) / "Library" / "Application Support";
#else
  base = env_or_empty("XDG_CONFIG_HOME");
  if (base.empty()) base = fs::path(home_dir()) / ".config";
#endif
  fs::path dir = base / "Vextrel";
  fs::create_directories(dir);
  return dir.string();
}

std::string safe_name(const std::string& text) {
  std::u32string out;
  bool in_run = false;
  for (char32_t cp : decode_utf8(text)) {
    if (is_letter_or_number(cp) || cp == U'_' || cp == U'.' || cp == U'-') {
      out.push_back(cp);
      in_run = false;
    } else if (!in_run) {
      out.push_back(U'_');
      in_run = true;
    }
  }
  size_t first = out.find_first_not_of(U'_');
  if (first == std::u32string::npos) return "clip";
  size_t last = out.find_last_not_of(U'_');
  out = out.substr(first, last - first + 1).substr(0, 40);
  return encode_utf8(out);
}

std::string numbered_path(const std::string& path, unsigned n) {
  if (n <= 1) return path;
  fs::path p(path);
  std::string name = p.filename().string();
  size_t lead = name.find_first_not_of('.');
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  if (lead != std::string::npos && dot != std::string::npos && dot > lead) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return (p.parent_path() / (stem + "-" + std::to_string(n) + ext)).string();
}

std::string unique(const std::string& path) {
  for (unsigned n = 1;; ++n) {
    std::string candidate = numbered_path(path, n);
    if (!exists_any(candidate)) return candidate;
  }
}

std::string read_small_file(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It has no effect on
  // reads from a regular file, the only kind read here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), path);
  if (!S_ISREG(st.st_mode))
    throw std::system_error(EINVAL, std::generic_category(), path + ": not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > max_bytes)
    throw std::system_error(EFBIG, std::generic_category(), path);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), path);
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (text.size() + static_cast<size_t>(n) > max_bytes)
      throw std::system_error(EFBIG, std::generic_category(), path);
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace vextrel
