// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace vextrel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
// Reads a whole file; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// A whole file, or "" when it does not exist (yet) or cannot be read.
std::string read_file_or_empty(const std::filesystem::path& path);
// The last `at_most` bytes of a log file; "" when there is none.
std::string log_tail(const std::filesystem::path& path, size_t at_most);

// Makes `to` a symbolic link to `from`, or a copy of it where the system makes no symbolic
// links (Wine has none; Windows only for an administrator or in developer mode).
void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether symbolic links can be made in the folder `dir` (tried there, then removed).
bool symlinks_supported(const std::filesystem::path& dir);

// Paths of the build and source trees, for tests that run the built programs.
std::filesystem::path binary_dir();
std::filesystem::path source_dir();

}  // namespace vextrel::testing
