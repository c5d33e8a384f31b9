// Stand-ins for the FFmpeg tools in the client's tests: shell scripts on a PATH of their own.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/media.h"
#include "support/temp_dir.h"

namespace vextrel {

// A stand-in ffprobe that reports `source` for the replay and `raw` for any
// file whose name holds "_raw", and a stand-in ffmpeg that writes `size` bytes
// to its last argument, records its arguments and exits with `code`.
inline void fake_tools(const std::filesystem::path& dir, const std::string& source,
                       const std::string& raw, int size = 2000, int code = 0) {
  testing::write_script(
      dir / "ffprobe",
      "PATH=/usr/bin:/bin\nfor a; do last=$a; done\ncase \"$last\" in *_raw*) printf '" + raw +
          "';; *) printf '" + source + "';; esac");
  testing::write_script(dir / "ffmpeg",
                        "PATH=/usr/bin:/bin\nfor a; do last=$a; done\nprintf '%s\\n' \"$@\" > \"" +
                            (dir / "args").string() + "\"\nhead -c " + std::to_string(size) +
                            " /dev/zero > \"$last\"\nexit " + std::to_string(code));
}

inline std::vector<std::string> recorded_args(const std::filesystem::path& dir) {
  std::vector<std::string> lines;
  std::istringstream in(testing::read_file(dir / "args"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vextrel
