// Where an installed program finds what is packaged with it. The programs install into
// <prefix>/bin; what comes with them is in the resource folder <prefix>/share/vextrel, the
// FFmpeg tools (on Windows, where the system has none) in its folder "ffmpeg".
#pragma once

#include <optional>
#include <string>

namespace vextrel {

// The resource folder of the running program when it runs installed (<prefix>/bin/PROGRAM
// gives <prefix>/share/vextrel, if that folder exists); nothing for a program run from its
// build folder.
std::optional<std::string> packaged_resource_dir();

// The packaged FFmpeg tool `name` ("ffmpeg", "ffprobe") of the resource folder
// `resource_dir`: <resource_dir>/ffmpeg/<name>.exe, then <resource_dir>/ffmpeg/<name>, the
// first that exists; nothing when neither does.
std::optional<std::string> packaged_tool(const std::string& resource_dir, const std::string& name);

}  // namespace vextrel
