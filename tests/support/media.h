// Small generated videos and stand-in FFmpeg tools for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vextrel::testing {

// Writes an MP4 of `seconds` seconds from FFmpeg's test source (tiny, fast to
// make). `extra` goes before the output path (for example a bit rate).
void make_clip(const std::filesystem::path& path, double seconds,
               const std::vector<std::string>& extra = {}, const std::string& size = "160x90");

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vextrel::testing
