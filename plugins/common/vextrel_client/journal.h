// The clip jobs' journal in the pending folder, and whole-file writes that
// survive a crash or a power loss.
//
// Every job has exactly one entry from the moment it begins until it ends:
//   "{raw name}.json"      parked: waits for a retry pass; nobody holds it;
//   "{raw name}.json.run"  in flight: a process works on the job and holds the
//                          file open and locked (HeldFile) for as long as it does.
// A process claims a parked entry by locking it and renaming it to its
// in-flight name in one step, and takes over an in-flight entry only when it
// can lock it, which is when its owner has died (the system drops the lock).
// Every change of content is a new file moved over the entry, locked before
// it appears. Temporary files are named "{raw name}.json.{pid}.tmp".
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "vextrel_client/json_out.h"
#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/process_id.h"

namespace vextrel {

// Writes `text` to "{path}.{pid}.tmp", flushes it to the disk and moves it
// over `path`, then flushes the folder. On failure the temporary file is
// removed and the error thrown (std::system_error or filesystem_error).
void write_durably(const std::string& path, const std::string& text);

// Flushes a file's data, or a folder's entries, to the disk. Throws std::system_error.
void sync_path(const std::string& path, bool folder = false);

// Removes "….json.{pid}.tmp" files in `folder` whose process is gone.
void remove_stale_temporaries(const std::string& folder);

class JournalEntry {
 public:
  enum class Claim { taken, busy, gone, not_a_file };

  ~JournalEntry();  // drops the lock; an entry neither ended nor parked stays in flight
  JournalEntry(const JournalEntry&) = delete;
  JournalEntry& operator=(const JournalEntry&) = delete;

  // The in-flight entry of a new job for the raw clip file name `raw_name`.
  // Nothing when that name already has an entry (another job holds it).
  static std::unique_ptr<JournalEntry> create(const std::string& pending,
                                              const std::string& raw_name, const Json& record);

  // Claims the entry at `path`: a parked record, or an in-flight entry whose
  // owner is gone. `entry` is set only for Claim::taken.
  static Claim claim(const std::string& path, std::unique_ptr<JournalEntry>& entry);

  // "….json" and "….json.run" names: the raw clip's file name, or nothing.
  static std::optional<std::string> raw_name_of(const std::string& entry_name);

  const std::string& path() const { return path_; }
  const std::string& raw_name() const { return raw_name_; }
  const std::string& text() const { return text_; }  // as read when claimed

  // Makes room on the disk now for one later record of up to `bytes` bytes, so that the next
  // update of no more than that cannot fail for want of space (the record of a step that
  // cannot be undone, such as an upload). Throws std::system_error when the room cannot be had.
  void reserve(std::size_t bytes);
  // Replaces the record, flushed to the disk; the lock is kept throughout. Uses the room
  // reserved before, when the record fits in it.
  void update(const Json& record);
  // Parks the job: the record (written as given; when that fails, the last
  // record written stays) becomes "{raw name}.json". Gives that path.
  std::string park(const Json& record);
  // The job has ended: the entry is removed.
  void end();
  // Sets the record aside as "{raw name}.json.bad" (or "-2" … while taken) and gives that path.
  std::string set_aside();

 private:
  JournalEntry(std::string pending, std::string raw_name, HeldFile file);
  void drop_reserved() noexcept;
  std::string temp_path() const;

  std::string pending_, raw_name_, path_, text_;
  HeldFile file_;
  HeldFile reserved_;  // a locked temporary file holding the reserved room, at temp_path()
  std::size_t reserved_bytes_ = 0;
};

}  // namespace vextrel
