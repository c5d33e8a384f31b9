// The user's folders with nothing in the environment: the system's own records.
#include "vextrel_platform/folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> nothing_set(std::string_view) {
  return std::nullopt;
}

TEST(Folders, WithoutTheEnvironmentTheAccountsHomeIsUsed) {
  const auto account = account_home_dir();
  ASSERT_TRUE(account) << "this user has no home folder on record";
  EXPECT_TRUE(fs::is_directory(utf8_path(*account))) << *account;
  EXPECT_EQ(user_home_dir(nothing_set), account);
  // The configuration base and the videos folder are real paths, not "." stand-ins.
  for (const std::string& folder : {config_base_dir(nothing_set), videos_dir(nothing_set)}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(utf8_path(folder).is_absolute());
  }
  EXPECT_EQ(utf8_path(videos_dir(nothing_set)).filename(), "Videos");
}

TEST(Folders, TheProcessEnvironmentIsRead) {
  // PATH is set wherever tests run; a name nobody uses is not.
  EXPECT_TRUE(environment_value("PATH"));
  EXPECT_FALSE(environment_value("VEXTREL_SURELY_NOT_SET_ANYWHERE"));
}

}  // namespace
}  // namespace vextrel
