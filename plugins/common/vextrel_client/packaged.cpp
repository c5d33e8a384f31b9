/*
 * Finds what was installed beside the running program by looking at the disk on each call, with
 * nothing cached. The folder that the first function returns is the one the second searches for a
 * tool.
 */
#include "vextrel_client/packaged.h"

#include <filesystem>

#include "vextrel_platform/path_text.h"
#include "vextrel_platform/system_info.h"

namespace fs = std::filesystem;

namespace vextrel {

std::optional<std::string> packaged_resource_dir() {
  fs::path exe;
  try {
    exe = executable_path();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::path bin = exe.parent_path();
  // Only the parent folder's name is tested: /opt/x/bin/prog leads to /opt/x/share/vextrel,
  // /opt/x/build/prog to nothing.
  if (bin.filename() != "bin") return std::nullopt;
  fs::path resources = bin.parent_path() / "share" / "vextrel";
  if (!fs::is_directory(resources, ec)) return std::nullopt;
  return path_utf8(resources);
}

std::optional<std::string> packaged_tool(const std::string& resource_dir, const std::string& name) {
  for (const std::string& file : {name + ".exe", name}) {
    fs::path candidate = utf8_path(resource_dir) / "ffmpeg" / utf8_path(file);
    std::error_code ec;
    if (fs::exists(candidate, ec)) return path_utf8(candidate);
  }
  return std::nullopt;
}

}  // namespace vextrel
