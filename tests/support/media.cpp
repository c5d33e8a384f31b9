/*
 * Runs FFmpeg to make and measure small clips, writes executable shell scripts, reads this
 * process's scheduling values and swaps environment variables for a scope. The priority recorder
 * is a script made by write_script, and its log line has the same two numbers, in the same order,
 * as own_nice_and_policy gives. A failed clip throws, while a failed colour reading comes back as
 * -1 values.
 */
#include "support/media.h"

#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"
#include "support/tools.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/process.h"

namespace vextrel::testing {

void make_clip(const std::filesystem::path& path, double seconds,
               const std::vector<std::string>& extra, const std::string& size) {
  // The FFmpeg on the search path, else the one the tests bring (Windows has none of its own).
  const std::string ffmpeg = which("ffmpeg").value_or(test_tool("ffmpeg"));
  std::vector<std::string> argv{ffmpeg,     "-v",
                                "error",    "-y",
                                "-f",       "lavfi",
                                "-i",       "testsrc2=size=" + size + ":rate=25",
                                "-t",       std::to_string(seconds),
                                "-c:v",     "libx264",
                                "-preset",  "ultrafast",
                                "-pix_fmt", "yuv420p"};
  // FFmpeg applies options to the output named after them, so the extras must come before the
  // path.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path.string());
  ProcessOptions options;
  options.timeout = 120;
  ProcessResult result = run_process(argv, options);
  if (result.exit_code != 0)
    throw std::runtime_error("ffmpeg could not make a test clip: " + result.err);
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  // This replaces the file's mode with 0750: others get no access.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

void write_priority_recorder(const std::filesystem::path& dir, const std::string& tool,
                             const std::string& real, const std::filesystem::path& log) {
  // `$$` is the script's own process, and exec keeps that process, so the real tool inherits the
  // nice value and policy just logged. The single quotes let the log and tool paths contain
  // spaces, but not a single quote.
  write_script(dir / tool, "echo \"" + tool +
                               " $(/usr/bin/cut -d' ' -f19,41 /proc/$$/stat)\" >> '" +
                               log.string() + "'\nexec '" + real + "' \"$@\"");
}

std::string own_nice_and_policy() {
  std::istringstream in(read_file("/proc/self/stat"));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // Indexes start at 0, so fields 19 and 41 are fields[18] and fields[40]; a shorter line gives
  // "?".
  return fields.size() >= 41 ? fields[18] + " " + fields[40] : "?";
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name), old_(environment_value(name)) {
  // The initialiser list has already saved the old value; setting first would lose it.
  set_environment_value(name, value);
}

ScopedEnv::~ScopedEnv() {
  set_environment_value(name_, old_);
}

std::array<double, 3> mean_colour(const std::filesystem::path& video, int x, int y, int w, int h) {
  ProcessOptions o;
  o.timeout = 60;
  // showinfo reports through the log on standard error, hence the info level. A 30×40 block at
  // (10, 20) becomes crop=30:40:10:20.
  auto run = run_process(
      {"ffmpeg", "-nostdin", "-v", "info", "-i", video.string(), "-frames:v", "1", "-vf",
       "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" + std::to_string(x) + ":" +
           std::to_string(y) + ",format=gbrp,showinfo",
       "-f", "null", "-"},
      o);
  std::smatch m;
  // showinfo gives each plane's mean: G, B, R for planar RGB.
  if (run.exit_code != 0 ||
      !std::regex_search(run.err, m, std::regex(R"(mean:\[([0-9.]+) ([0-9.]+) ([0-9.]+)\])")))
    return {-1, -1, -1};
  // For mean:[10 20 200] the groups are G=10, B=20, R=200, so the result is {200, 10, 20}.
  return {std::stod(m[3]), std::stod(m[1]), std::stod(m[2])};
}

}  // namespace vextrel::testing
