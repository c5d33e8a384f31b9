#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vextrel::testing {

TempDir::TempDir() {
  // A random name, created exclusively: create_directory fails on one that exists.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    // The mask keeps 48 bits, which fill exactly 12 hex digits; with the 13-character prefix and
    // the terminator the name takes 26 of the 32 bytes.
    std::snprintf(name, sizeof name, "vextrel-test-%012llx",
                  static_cast<unsigned long long>(random() & 0xffffffffffffULL));
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec) && !ec) {
      path_ = base / name;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // The error-code overloads report failures here instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the increment, which is what opens this folder, so the added permissions are in
    // place when the walk goes down into it.
    if (it->is_directory(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // The walk visits what is inside path_ but not path_ itself.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  f << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string read_file_or_empty(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  // A stream that failed to open yields no characters, so a missing file and an empty one look the
  // same.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string log_tail(const std::filesystem::path& path, size_t at_most) {
  const std::string text = read_file_or_empty(path);
  return text.size() > at_most ? text.substr(text.size() - at_most) : text;
}

void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_symlink(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to);
}

bool symlinks_supported(const std::filesystem::path& dir) {
  const auto probe = dir / ".symlink-probe";
  std::error_code ec;
  std::filesystem::create_symlink("target", probe, ec);
  if (ec) return false;
  std::filesystem::remove(probe, ec);
  return true;
}

std::filesystem::path binary_dir() {
  return VEXTREL_BINARY_DIR;
}
std::filesystem::path source_dir() {
  return VEXTREL_SOURCE_DIR;
}

}  // namespace vextrel::testing
