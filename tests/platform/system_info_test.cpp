/*
 * Checks what the platform reports about the running program and the system against facts that
 * hold wherever the tests run.
 */
#include "vextrel_platform/system_info.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

TEST(SystemInfo, ExecutablePathIsThisTestProgram) {
  const std::filesystem::path exe = executable_path();
  EXPECT_TRUE(exe.is_absolute()) << path_utf8(exe);
  EXPECT_TRUE(std::filesystem::is_regular_file(exe)) << path_utf8(exe);
  EXPECT_EQ(path_utf8(exe.stem()), "platform_tests");
}

TEST(SystemInfo, SystemNameIsOneLowerCaseWord) {
  const std::string name = system_name();
  ASSERT_FALSE(name.empty());
  // Digits may appear, but "Windows" fails on its capital and "mac os" on its space.
  for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << name;
}

}  // namespace
}  // namespace vextrel
