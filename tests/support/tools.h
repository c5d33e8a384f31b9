// The FFmpeg tools the tests run for real: to make test clips, and where a test hands the
// code under test a real FFmpeg.
#pragma once

#include <string>

namespace vextrel::testing {

// The full path of the tool `name` ("ffmpeg" or "ffprobe"): the system's in /usr/bin on
// POSIX; on Windows the build's own, from the folder of the Windows dependencies.
std::string test_tool(const std::string& name);

}  // namespace vextrel::testing
