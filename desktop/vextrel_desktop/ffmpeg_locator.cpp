/*
 * Tries each source of an ffmpeg path in turn and gives back the first one found.
 */
#include "vextrel_desktop/ffmpeg_locator.h"

#include "vextrel_client/ffmpeg.h"
#include "vextrel_client/packaged.h"

namespace vextrel::desktop {

std::optional<std::string> bundled_ffmpeg(const FfmpegLocations& where) {
  // An unset outer optional asks packaged_resource_dir(); a set outer one with nothing inside
  // skips the packaged copy.
  std::optional<std::string> resources =
      where.resource_dir ? *where.resource_dir : packaged_resource_dir();
  if (resources) {
    if (auto packaged = packaged_tool(*resources, "ffmpeg")) return packaged;
  }
  if (where.provider) {
    try {
      if (auto path = where.provider(); path && !path->empty()) return path;
    } catch (...) {
      // A provider that fails counts as absent.
    }
  }
  return which_ffmpeg();
}

}  // namespace vextrel::desktop
