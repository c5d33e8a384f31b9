// Finding the program on POSIX systems: executable files, PATH split at ":".
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vextrel_obs/setup.h"

namespace vextrel::obs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The mode is set outright, so the result does not depend on the umask of the test run.
void make_program(const fs::path& file, bool executable = true) {
  testing::write_file(file, "#!/bin/sh\n");
  ::chmod(file.c_str(), executable ? 0755 : 0644);
}

// Programs are added from the lowest rank up: PATH, then the prefix's bin folder, then the
// plugin's folder. Each new one has to take over from the one found before.
TEST(FindProgram, NextToThePluginThenThePrefixThenPath) {
  TempDir dir;
  const fs::path plugin = dir / "plugin", prefix = dir / "prefix", a = dir / "a", b = dir / "b";
  for (const auto& d : {plugin, prefix / "bin", a, b}) fs::create_directories(d);
  // The "::" leaves an empty entry between a and b, which must not stop the search from reaching
  // b.
  const std::string path = a.string() + "::" + b.string();

  make_program(b / PROGRAM_NAME);
  EXPECT_EQ(find_program(plugin, prefix, path).found, b / PROGRAM_NAME);
  make_program(a / PROGRAM_NAME, /*executable=*/false);  // not a program: skipped
  EXPECT_EQ(find_program(plugin, prefix, path).found, b / PROGRAM_NAME);
  make_program(prefix / "bin" / PROGRAM_NAME);
  EXPECT_EQ(find_program(plugin, prefix, path).found, prefix / "bin" / PROGRAM_NAME);
  // Folders usually carry execute bits too, so a check of the permissions alone would take this
  // one for the program.
  fs::create_directories(plugin / PROGRAM_NAME);  // a folder is no program either
  EXPECT_EQ(find_program(plugin, prefix, path).found, prefix / "bin" / PROGRAM_NAME);
  fs::remove(plugin / PROGRAM_NAME);
  make_program(plugin / PROGRAM_NAME);
  EXPECT_EQ(find_program(plugin, prefix, path).found, plugin / PROGRAM_NAME);
}

TEST(FindProgram, SaysWhereItLookedWhenMissing) {
  TempDir dir;
  // The empty prefix and the empty entry after the last ":" are not searched, so neither appears
  // in the list of places.
  auto search = find_program(dir / "plugin", "", "/nowhere/x:");
  EXPECT_FALSE(search.found);
  EXPECT_EQ(search.tried, (std::vector<fs::path>{dir / "plugin", "/nowhere/x"}));
  EXPECT_EQ(not_found_text(search),
            "The Vextrel program was not found. Install Vextrel Desktop, or put Vextrel next to "
            "the plugin. Looked in: " +
                (dir / "plugin").string() + ", /nowhere/x.");
}

}  // namespace
}  // namespace vextrel::obs
