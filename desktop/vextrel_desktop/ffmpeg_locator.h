// Finding ffmpeg for the desktop program: the copy packaged with the
// application, then an optional provider, then the executable search path.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vextrel_client/packaged.h"

namespace vextrel::desktop {

// Something that knows where an ffmpeg executable is; may fail or give nothing.
using FfmpegProvider = std::function<std::optional<std::string>()>;

struct FfmpegLocations {
  // The packaged application's resource folder; nothing when the program does
  // not run from its packaged form. Default: packaged_resource_dir().
  std::optional<std::optional<std::string>> resource_dir;
  FfmpegProvider provider;  // none installed by default
};

// The resource folder of an installed program (see vextrel_client/packaged.h).
using vextrel::packaged_resource_dir;

// First hit wins: <resource folder>/ffmpeg/ffmpeg.exe, then .../ffmpeg/ffmpeg,
// then the provider's path, then which_ffmpeg().
std::optional<std::string> bundled_ffmpeg(const FfmpegLocations& where = {});

}  // namespace vextrel::desktop
