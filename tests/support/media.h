// Small generated videos and stand-in FFmpeg tools for tests.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vextrel::testing {

// Writes an MP4 of `seconds` seconds from FFmpeg's test source (tiny, fast to
// make), with the FFmpeg on the search path or else test_tool("ffmpeg"). `extra` goes before the
// output path (for example a bit rate).
void make_clip(const std::filesystem::path& path, double seconds,
               const std::vector<std::string>& extra = {}, const std::string& size = "160x90");

// The mean colour, as R, G and B from 0 to 255, of the `w`×`h` block at (x, y) of a video's
// first frame (read with FFmpeg's showinfo); -1 each when FFmpeg cannot say.
std::array<double, 3> mean_colour(const std::filesystem::path& video, int x, int y, int w, int h);

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);

// Linux: a stand-in `tool` (say "ffmpeg") in `dir` that appends a line "<tool> <nice>
// <scheduling policy>" (fields 19 and 41 of its /proc/<pid>/stat) to `log` and then runs
// `real` in its place with the same arguments, so the real tool runs at the priority
// recorded.
void write_priority_recorder(const std::filesystem::path& dir, const std::string& tool,
                             const std::string& real, const std::filesystem::path& log);

// "<nice> <policy>" of this test program (Linux), to compare with a recorded line.
std::string own_nice_and_policy();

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
