// The running program's path on POSIX systems, where a running program's file can be replaced.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"
#include "vextrel_platform/system_info.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A package upgrade renames the new program over the running one: the running program still
// names its path, where the new version now is (what a start at log-in should run).
TEST(SystemInfo, ExecutablePathAfterTheProgramWasReplaced) {
  TempDir dir;
  const fs::path program = dir / "Vextrel copy";
  fs::copy_file(VEXTREL_CHILD_HELPER, program);
  const ProcessResult result = run_process({path_utf8(program), "replace-self", "self"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, path_utf8(program));
  EXPECT_TRUE(fs::is_regular_file(program));
}

}  // namespace
}  // namespace vextrel
