// Whole-file reads and writes, renames that never replace, exclusive creation and the held,
// lockable file, on a plain folder and on one whose names are not ASCII.
#include "vextrel_platform/durable_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A folder and a file name in it, as UTF-8 text.
struct Names {
  const char* label;
  std::string folder, file;
};

const Names NAMES[] = {
    {"ASCII", "videos", "clip.json"},
    {"not ASCII", "Vid\xC3\xA9os", "\xE3\x83\x93\xE3\x83\x87\xE3\x82\xAA clip.json"},  // ビデオ
};

// The folder for one case, made inside the test's temporary folder; paths as UTF-8 text.
std::string make_folder(const TempDir& dir, const Names& names) {
  const fs::path folder = dir.path() / utf8_path(names.folder);
  fs::create_directories(folder);
  return path_utf8(folder);
}

std::string in(const std::string& folder, const std::string& name) {
  return path_utf8(utf8_path(folder) / utf8_path(name));
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(utf8_path(path), ec).type() != fs::file_type::not_found;
}

std::string read(const std::string& path) {
  return testing::read_file(utf8_path(path));
}

std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(utf8_path(folder)))
    names.push_back(path_utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DurableFile, WritesWholeAndReplacesLeavingNoTemporary) {
  for (const auto& names : NAMES) {
    SCOPED_TRACE(names.label);
    TempDir dir;
    const std::string folder = make_folder(dir, names);
    const std::string path = in(folder, names.file);

    write_file_durably(path, "first\n");
    EXPECT_EQ(read(path), "first\n");
    DurableWriteOptions options;
    options.temp_suffix = ".42.tmp";
    write_file_durably(path, "second, longer\n", options);
    EXPECT_EQ(read(path), "second, longer\n");
    EXPECT_EQ(read_whole_file(path, 1024), "second, longer\n");
    flush_path(path);
    flush_path(folder, true);
    EXPECT_THROW(flush_path(in(folder, "missing")), std::system_error);
    // Only the file itself is there, under its own name.
    EXPECT_EQ(listing(folder), std::vector<std::string>{names.file});
  }
}

TEST(DurableFile, AFailedWriteKeepsTheOldFileAndSaysWhichStepFailed) {
  TempDir dir;
  const std::string folder = make_folder(dir, NAMES[1]);
  const std::string path = in(folder, NAMES[1].file);
  write_file_durably(path, "old");
  // The temporary name is taken by a folder: the write cannot begin.
  fs::create_directories(utf8_path(path + ".tmp") / "inside");
  try {
    write_file_durably(path, "new");
    ADD_FAILURE() << "no error";
  } catch (const DurableWriteError& e) {
    EXPECT_EQ(e.step(), DurableWriteError::Step::create);
    EXPECT_EQ(e.path(), path + ".tmp");
  }
  EXPECT_EQ(read(path), "old");
  EXPECT_TRUE(fs::is_directory(utf8_path(path + ".tmp") / "inside"));
}

TEST(DurableFile, ReadWholeFileTakesOnlyModestRegularFiles) {
  TempDir dir;
  const std::string folder = make_folder(dir, NAMES[1]);
  const std::string fine = in(folder, NAMES[1].file);
  testing::write_file(utf8_path(fine), "0123456789");
  fs::create_directories(utf8_path(in(folder, "a folder")));
  struct Case {
    const char* name;
    std::string path;
    size_t max_bytes;
    int error;  // 0 when it reads
  } cases[] = {
      {"fine", fine, 10, 0},
      {"one byte over", fine, 9, EFBIG},
      {"folder", in(folder, "a folder"), 1024, EINVAL},
      {"missing", in(folder, "missing.json"), 1024, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(read_whole_file(c.path, c.max_bytes), "0123456789");
      EXPECT_EQ(c.error, 0);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(c.error, std::generic_category())) << e.what();
    }
  }
}

TEST(DurableFile, OpenForReadingGivesTheSize) {
  TempDir dir;
  const std::string folder = make_folder(dir, NAMES[1]);
  const std::string path = in(folder, NAMES[1].file);
  testing::write_file(utf8_path(path), std::string(3000, 'x'));
  long long size = -1;
  std::FILE* file = open_for_reading(path, size);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(size, 3000);
  char first = 0;
  EXPECT_EQ(std::fread(&first, 1, 1, file), 1u);
  EXPECT_EQ(first, 'x');
  std::fclose(file);
  EXPECT_THROW(open_for_reading(folder, size), std::system_error);
  EXPECT_THROW(open_for_reading(in(folder, "missing"), size), std::system_error);
}

TEST(DurableFile, RenameNoReplaceAndCreateExclusiveNeverTouchWhatIsThere) {
  for (const auto& names : NAMES) {
    SCOPED_TRACE(names.label);
    TempDir dir;
    const std::string folder = make_folder(dir, names);
    const std::string from = in(folder, names.file);
    const std::string to = from + ".run";
    write_file_durably(from, "from");
    write_file_durably(to, "to");

    EXPECT_EQ(rename_no_replace(from, to), std::errc::file_exists);
    EXPECT_EQ(read(from), "from");
    EXPECT_EQ(read(to), "to");
    EXPECT_EQ(rename_no_replace(in(folder, "gone"), in(folder, "elsewhere")),
              std::errc::no_such_file_or_directory);

    ASSERT_FALSE(remove_file(to));
    EXPECT_FALSE(rename_no_replace(from, to));
    EXPECT_FALSE(exists(from));
    EXPECT_EQ(read(to), "from");

    EXPECT_FALSE(create_exclusive(from));
    EXPECT_EQ(read(from), "");
    EXPECT_EQ(create_exclusive(from), std::errc::file_exists);
    EXPECT_EQ(create_exclusive(to), std::errc::file_exists);
    EXPECT_EQ(read(to), "from");
    EXPECT_EQ(remove_file(in(folder, "gone")), std::errc::no_such_file_or_directory);
  }
}

TEST(HeldFile, OneHolderAtATimeAndTheDataStaysReadable) {
  for (const auto& names : NAMES) {
    SCOPED_TRACE(names.label);
    TempDir dir;
    const std::string path = in(make_folder(dir, names), names.file);

    HeldFile owner = HeldFile::create(path);
    ASSERT_TRUE(owner.try_lock());
    owner.write("{\"clip\": 1}\n");
    owner.flush();
    EXPECT_TRUE(owner.is_regular());
    EXPECT_EQ(owner.link_count(), 1u);

    // A second handle, in this process as in any other, finds the lock taken but can read.
    HeldFile other = HeldFile::open_existing(path);
    EXPECT_TRUE(other.is_regular());
    EXPECT_FALSE(other.try_lock());
    EXPECT_EQ(other.read_all(1024), "{\"clip\": 1}\n");
    EXPECT_EQ(other.read_all(4), "");  // more than asked for
    EXPECT_EQ(read_whole_file(path, 1024), "{\"clip\": 1}\n");

    // Written again from the start, into the room the file has: the rest is cut off, and a
    // later write goes on after the new text.
    owner.rewrite("{\"c\": 2}");
    EXPECT_EQ(other.read_all(1024), "{\"c\": 2}");
    owner.write("\n");
    EXPECT_EQ(other.read_all(1024), "{\"c\": 2}\n");

    owner.close();
    EXPECT_FALSE(owner.is_open());
    EXPECT_TRUE(other.try_lock());
  }
}

TEST(HeldFile, RenamedReplacedAndRemovedWhileHeld) {
  for (const auto& names : NAMES) {
    SCOPED_TRACE(names.label);
    TempDir dir;
    const std::string folder = make_folder(dir, names);
    const std::string parked = in(folder, names.file);
    const std::string run = parked + ".run";
    write_file_durably(parked, "record 1");

    // Claimed: locked, then moved to its in-flight name while held.
    HeldFile held = HeldFile::open_existing(parked);
    ASSERT_TRUE(held.try_lock());
    EXPECT_TRUE(held.is_named_by(parked));
    ASSERT_FALSE(rename_no_replace(parked, run));
    EXPECT_TRUE(held.is_named_by(run));
    EXPECT_FALSE(held.is_named_by(parked));
    EXPECT_EQ(held.read_all(1024), "record 1");

    // Rewritten: a new locked file takes the held one's name, and its place.
    const std::string tmp = parked + ".7.tmp";
    HeldFile next = HeldFile::create(tmp);
    ASSERT_TRUE(next.try_lock());
    next.write("record 2");
    next.flush();
    ASSERT_FALSE(held.replace_name_with(next, tmp, run)) << "replacing a held file";
    EXPECT_FALSE(next.is_open());
    EXPECT_TRUE(held.is_named_by(run));
    EXPECT_EQ(held.read_all(1024), "record 2");
    EXPECT_FALSE(exists(tmp));
    EXPECT_EQ(read(run), "record 2");
    HeldFile late = HeldFile::open_existing(run);
    EXPECT_FALSE(late.try_lock());
    late.close();

    // Parked: moved to a free name while held, and back.
    ASSERT_FALSE(rename_replace(run, parked));
    EXPECT_TRUE(held.is_named_by(parked));
    ASSERT_FALSE(rename_replace(parked, run));
    EXPECT_TRUE(held.is_named_by(run));

    // Ended: removed by name while still held, then closed.
    ASSERT_FALSE(remove_file(run));
    EXPECT_FALSE(held.is_named_by(run));
    held.close();
    EXPECT_FALSE(exists(run));
    EXPECT_TRUE(listing(folder).empty());
  }
}

// While another handle has the held file open (a claim that found it locked), the new file
// either takes the name, or the move fails and everything stays as it was: the old file held
// and locked under the name, the new one at its temporary name. Where the system replaces open
// files (POSIX, Windows with POSIX renames) it takes the name; elsewhere (Wine, FAT) the move
// is refused.
TEST(HeldFile, AReplacementThatMeetsAnotherOpenerLeavesTheNameLocked) {
  TempDir dir;
  const std::string folder = make_folder(dir, NAMES[1]);
  const std::string run = in(folder, NAMES[1].file) + ".run";
  HeldFile held = HeldFile::create(run);
  ASSERT_TRUE(held.try_lock());
  held.write("old");
  const std::string tmp = run + ".7.tmp";
  HeldFile next = HeldFile::create(tmp);
  ASSERT_TRUE(next.try_lock());
  next.write("new");
  HeldFile reader = HeldFile::open_existing(run);

  const std::error_code err = held.replace_name_with(next, tmp, run);
  ASSERT_TRUE(held.is_open());
  EXPECT_TRUE(held.is_named_by(run));
  if (err) {
    EXPECT_TRUE(next.is_named_by(tmp));
    EXPECT_EQ(held.read_all(64), "old");
  } else {
    EXPECT_FALSE(next.is_open());
    EXPECT_FALSE(exists(tmp));
    EXPECT_EQ(held.read_all(64), "new");
  }
  reader.close();
  HeldFile other = HeldFile::open_existing(run);
  EXPECT_FALSE(other.try_lock()) << err.message();
}

TEST(HeldFile, OpenExistingRefusesWhatIsNotThere) {
  TempDir dir;
  const std::string folder = make_folder(dir, NAMES[1]);
  try {
    HeldFile::open_existing(in(folder, "missing.json"));
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  // A folder either cannot be opened or is not a regular file.
  try {
    EXPECT_FALSE(HeldFile::open_existing(folder).is_regular());
  } catch (const std::system_error&) {
  }
}

}  // namespace
}  // namespace vextrel
