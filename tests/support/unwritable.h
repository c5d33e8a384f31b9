// Places where a file cannot be written, for tests of save failures.
#pragma once

#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

namespace vextrel::testing {

// Paths of a file that cannot be created or rewritten, made under `tmp`: one
// where a folder stands in the file's place, and on POSIX (unless the tests run
// as the superuser, whom permissions do not bind) one inside a read-only folder.
std::vector<std::filesystem::path> unwritable_file_paths(const TempDir& tmp,
                                                         const std::string& name);

}  // namespace vextrel::testing
