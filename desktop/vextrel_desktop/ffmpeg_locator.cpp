/*
 * Works out which ffmpeg to use by trying one source after another, where a missing folder or a
 * failing provider just passes the search on.
 */
#include "vextrel_desktop/ffmpeg_locator.h"

#include <filesystem>

#include "vextrel_client/ffmpeg.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/system_info.h"

namespace fs = std::filesystem;

namespace vextrel::desktop {

std::optional<std::string> packaged_resource_dir() {
  fs::path exe;
  try {
    exe = executable_path();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::path bin = exe.parent_path();
  // /opt/x/bin/Vextrel passes and leads to /opt/x/share/vextrel; a program in /src/build stops
  // here.
  if (bin.filename() != "bin") return std::nullopt;
  fs::path resources = bin.parent_path() / "share" / "vextrel";
  if (!fs::is_directory(resources, ec)) return std::nullopt;
  return path_utf8(resources);
}

std::optional<std::string> bundled_ffmpeg(const FfmpegLocations& where) {
  // An unset outer optional asks packaged_resource_dir(); an engaged one that holds nothing skips
  // the packaged copy.
  std::optional<std::string> resources =
      where.resource_dir ? *where.resource_dir : packaged_resource_dir();
  if (resources) {
    for (const char* name : {"ffmpeg.exe", "ffmpeg"}) {
      fs::path candidate = utf8_path(*resources) / "ffmpeg" / name;
      std::error_code ec;
      // With the error_code overload, a path that can't be examined counts as a miss instead of
      // throwing.
      if (fs::exists(candidate, ec)) return path_utf8(candidate);
    }
  }
  if (where.provider) {
    try {
      // An empty path counts as no answer, so which_ffmpeg() still gets its turn.
      if (auto path = where.provider(); path && !path->empty()) return path;
    } catch (...) {
      // A provider that fails counts as absent.
    }
  }
  return which_ffmpeg();
}

}  // namespace vextrel::desktop
