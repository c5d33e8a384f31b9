/*
 * Makes both obstacles with real folders and permission bits, so the file system itself refuses
 * the write.
 */
#include "support/unwritable.h"

#include <unistd.h>

namespace vextrel::testing {

std::vector<std::filesystem::path> unwritable_file_paths(const TempDir& tmp,
                                                         const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  const auto taken = tmp / "taken" / name;
  fs::create_directories(taken);
  paths.push_back(taken);
  if (::geteuid() != 0) {
    const auto locked = tmp / "locked";
    fs::create_directories(locked);
    // Without the write bit the folder can be listed and entered, but gets no new entries.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    paths.push_back(locked / name);
  }
  return paths;
}

}  // namespace vextrel::testing
