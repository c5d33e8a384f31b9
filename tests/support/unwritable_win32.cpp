#include "support/unwritable.h"

namespace vextrel::testing {

// Only the folder in the file's place: Windows ignores the read-only attribute of a folder
// when files are created in it, and an access list that denies writing would bind neither an
// administrator nor Wine (which maps every access to the Unix user's own).
std::vector<std::filesystem::path> unwritable_file_paths(const TempDir& tmp,
                                                         const std::string& name) {
  const auto taken = tmp / "taken" / name;
  std::filesystem::create_directories(taken);
  return {taken};
}

}  // namespace vextrel::testing
