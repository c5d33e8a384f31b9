#include "vextrel_client/journal.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <system_error>

#include "vextrel_client/paths.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process_id.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

constexpr const char* RUN_SUFFIX = ".run";

std::string temp_suffix() {
  return "." + std::to_string(current_pid()) + ".tmp";
}

std::string temp_name(const std::string& path) {
  return path + temp_suffix();
}

// A folder whose file system offers no kind of file lock (a network drive whose lock service
// cannot be reached): the journal carries on without locks there.
bool locks_unsupported(const std::error_code& code) {
  return code == std::errc::no_lock_available || code == std::errc::operation_not_supported ||
         code == std::errc::function_not_supported;
}

void say_once_that_locks_are_missing() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::fputs(
        "Vextrel: this folder supports no file locks; clip jobs there run without them, and a "
        "job whose program died waits until the folder can be locked again\n",
        stderr);
  });
}

// Writes `text` to a new file at `tmp`, locked before anything is written and flushed to the
// disk, and gives it held. On failure nothing stays at `tmp`.
HeldFile write_temp(const std::string& tmp, const std::string& text) {
  HeldFile file = HeldFile::create(tmp);
  try {
    // Nobody else can know of the file yet: the lock is free.
    bool locked = false;
    try {
      locked = file.try_lock();
    } catch (const std::system_error& e) {
      if (!locks_unsupported(e.code())) throw;
      say_once_that_locks_are_missing();
      locked = true;  // unlocked: its in-flight name alone keeps other passes away
    }
    if (!locked)
      throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy), tmp);
    file.write(text);
    file.flush();
    return file;
  } catch (const std::system_error& e) {
    file.close();
    remove_file(tmp);
    throw std::system_error(e.code(), tmp);
  }
}

void sync_folder_quietly(const std::string& folder) {
  try {
    sync_path(folder, true);
  } catch (const std::exception&) {
    // The rename itself has happened; only its flush to the disk is unsure.
  }
}

std::string join(const std::string& folder, const std::string& name) {
  return path_utf8(utf8_path(folder) / utf8_path(name));
}

// Creating a new entry picks a name and publishes it in two steps; threads of
// this process take turns so that their temporary names never meet.
std::mutex& creation_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void sync_path(const std::string& path, bool folder) {
  flush_path(path, folder);
}

void write_durably(const std::string& path, const std::string& text) {
  DurableWriteOptions options;
  options.temp_suffix = temp_suffix();
  try {
    write_file_durably(path, text, options);
  } catch (const DurableWriteError& e) {
    if (e.step() == DurableWriteError::Step::replace)
      throw fs::filesystem_error("cannot write", utf8_path(path), e.code());
    throw std::system_error(e.code(), e.path());
  }
}

void remove_stale_temporaries(const std::string& folder) {
  static const std::regex tmp(R"(.+\.json\.([0-9]{1,9})\.tmp)");
  std::error_code ec;
  for (fs::directory_iterator it(utf8_path(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = path_utf8(it->path().filename());
    std::smatch m;
    if (!std::regex_match(name, m, tmp)) continue;
    const long pid = std::stol(m[1].str());
    if (pid == current_pid() || process_alive(pid)) continue;
    std::error_code ignore;
    fs::remove(it->path(), ignore);
  }
}

JournalEntry::JournalEntry(std::string pending, std::string raw_name, HeldFile file)
    : pending_(std::move(pending)), raw_name_(std::move(raw_name)), file_(std::move(file)) {}

JournalEntry::~JournalEntry() {
  drop_reserved();
}

std::string JournalEntry::temp_path() const {
  return temp_name(join(pending_, raw_name_ + ".json"));
}

void JournalEntry::drop_reserved() noexcept {
  if (!reserved_.is_open()) return;
  reserved_.close();
  remove_file(temp_path());
  reserved_bytes_ = 0;
}

void JournalEntry::reserve(std::size_t bytes) {
  drop_reserved();
  reserved_ = write_temp(temp_path(), std::string(bytes, ' '));
  reserved_bytes_ = bytes;
}

std::optional<std::string> JournalEntry::raw_name_of(const std::string& entry_name) {
  std::string name = entry_name;
  if (name.ends_with(std::string(".json") + RUN_SUFFIX))
    name.resize(name.size() - std::string(RUN_SUFFIX).size());
  if (!name.ends_with(".json") || name.size() == 5) return std::nullopt;
  return name.substr(0, name.size() - 5);
}

std::unique_ptr<JournalEntry> JournalEntry::create(const std::string& pending,
                                                   const std::string& raw_name,
                                                   const Json& record) {
  std::lock_guard lock(creation_mutex());
  const std::string parked = join(pending, raw_name + ".json");
  const std::string run = parked + RUN_SUFFIX;
  const std::string tmp = temp_name(parked);
  HeldFile file = write_temp(tmp, dump_line(record));
  // The in-flight name is taken first, without replacing anything: of two processes that
  // chose the same raw name, one gets it, and while it is ours nobody parks a job by that
  // name or claims one. A parked entry made before that is looked for only then, so that a
  // job parked between a look and the link is never missed.
  if (std::error_code err = rename_no_replace(tmp, run)) {
    file.close();
    remove_file(tmp);
    if (err == std::errc::file_exists) return nullptr;
    throw std::system_error(err, run);
  }
  std::error_code ec;
  if (fs::symlink_status(utf8_path(parked), ec).type() != fs::file_type::not_found) {
    remove_file(run);
    file.close();
    return nullptr;
  }
  sync_folder_quietly(pending);
  std::unique_ptr<JournalEntry> entry(new JournalEntry(pending, raw_name, std::move(file)));
  entry->path_ = run;
  return entry;
}

JournalEntry::Claim JournalEntry::claim(const std::string& path,
                                        std::unique_ptr<JournalEntry>& entry) {
  entry.reset();
  const fs::path p = utf8_path(path);
  auto raw_name = raw_name_of(path_utf8(p.filename()));
  if (!raw_name) return Claim::not_a_file;
  HeldFile file;
  try {
    file = HeldFile::open_existing(path);
  } catch (const std::system_error& e) {
    return e.code() == std::errc::no_such_file_or_directory ? Claim::gone : Claim::not_a_file;
  }
  if (!file.is_regular()) return Claim::not_a_file;
  try {
    if (!file.try_lock()) return Claim::busy;
  } catch (const std::system_error& e) {
    if (!locks_unsupported(e.code())) return Claim::not_a_file;
    say_once_that_locks_are_missing();
    // Without locks, whether an in-flight entry's owner is alive cannot be told: it is left
    // alone. A parked one goes to whichever claimer moves it to its in-flight name first.
    if (path.ends_with(RUN_SUFFIX)) return Claim::busy;
  }
  // The lock counts only if the name still leads to the file that was locked:
  // an owner that finished, parked or rewrote the entry has moved on from it.
  if (!file.is_named_by(path)) return Claim::gone;

  const std::string pending = path_utf8(p.parent_path());
  std::string run = path;
  if (!path.ends_with(RUN_SUFFIX)) {
    run = path + RUN_SUFFIX;
    if (std::error_code err = rename_no_replace(path, run)) {
      if (err == std::errc::no_such_file_or_directory) return Claim::gone;
      if (err == std::errc::file_exists) return Claim::busy;
      return Claim::not_a_file;
    }
    sync_folder_quietly(pending);
  }
  // A record larger than any of ours can be reads as "" (unreadable as a record).
  std::string text = file.read_all(MAX_STATE_FILE_BYTES);
  entry.reset(new JournalEntry(pending, *raw_name, std::move(file)));
  entry->path_ = run;
  entry->text_ = std::move(text);
  return Claim::taken;
}

void JournalEntry::update(const Json& record) {
  const std::string tmp = temp_path();
  const std::string text = dump_line(record);
  HeldFile file;
  if (reserved_.is_open() && text.size() <= reserved_bytes_) {
    file = std::move(reserved_);
    reserved_bytes_ = 0;
    try {
      file.rewrite(text);
      file.flush();
    } catch (const std::system_error& e) {
      file.close();
      remove_file(tmp);
      throw std::system_error(e.code(), tmp);
    }
  } else {
    drop_reserved();
    file = write_temp(tmp, text);
  }
  // The new file takes the entry's name while locked; file_ holds it from then on. When this
  // fails with file_ closed, another process has taken the entry over (see HeldFile).
  if (std::error_code err = file_.replace_name_with(file, tmp, path_)) {
    file.close();
    remove_file(tmp);
    throw std::system_error(err, path_);
  }
  sync_folder_quietly(pending_);
}

namespace {

// An entry that another process took over while this one was rewriting it is no longer ours
// to park or set aside.
void check_held(const HeldFile& file, const std::string& path) {
  if (!file.is_open())
    throw fs::filesystem_error("the entry was taken over by another process", utf8_path(path),
                               std::make_error_code(std::errc::device_or_resource_busy));
}

}  // namespace

std::string JournalEntry::park(const Json& record) {
  try {
    update(record);
  } catch (const std::exception&) {
    // The last record written stays: the job keeps its clip id if it had one.
  }
  drop_reserved();
  check_held(file_, path_);
  const std::string parked = join(pending_, raw_name_ + ".json");
  if (std::error_code ec = rename_replace(path_, parked))
    throw fs::filesystem_error("cannot write the pending record", utf8_path(parked), ec);
  sync_folder_quietly(pending_);
  file_.close();
  path_ = parked;
  return parked;
}

void JournalEntry::end() {
  drop_reserved();
  if (!file_.is_open()) return;
  remove_file(path_);
  sync_folder_quietly(pending_);
  file_.close();
}

std::string JournalEntry::set_aside() {
  drop_reserved();
  check_held(file_, path_);
  const std::string aside = unique(join(pending_, raw_name_ + ".json.bad"));
  if (std::error_code ec = rename_replace(path_, aside))
    throw fs::filesystem_error("cannot set the pending record aside", utf8_path(path_), ec);
  file_.close();
  return aside;
}

}  // namespace vextrel
