/*
 * Copies the Linux host's fonts into the Wine user's font folder one at a time, leaving those
 * already there alone.
 */
#include "support/wine.h"

#include <filesystem>
#include <system_error>

#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process_id.h"

namespace vextrel::testing {

void install_host_fonts() {
  if (!under_wine()) return;
  namespace fs = std::filesystem;
  // Wine maps drive Z: to the host's root, so this is /usr/share/fonts/truetype/dejavu.
  const fs::path from = utf8_path("Z:\\usr\\share\\fonts\\truetype\\dejavu");
  const fs::path to = utf8_path(local_data_base_dir()) / "Microsoft" / "Windows" / "Fonts";
  std::error_code ec;
  fs::create_directories(to, ec);
  // With `ec`, a missing source folder gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    const fs::path target = to / entry.path().filename();
    if (fs::exists(target, ec)) continue;
    // Copied beside it, then moved in whole: another test program may look at it meanwhile.
    const fs::path part =
        to / (entry.path().filename().string() + "." + std::to_string(current_pid()));
    if (fs::copy_file(entry.path(), part, fs::copy_options::overwrite_existing, ec))
      (void)rename_replace(path_utf8(part), path_utf8(target));
    // Clears away a copy that failed or could not be moved.
    fs::remove(part, ec);
  }
}

}  // namespace vextrel::testing
