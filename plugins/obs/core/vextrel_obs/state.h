// What the Vextrel dialog shows, and how each command's events change it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vextrel_obs/events.h"

namespace vextrel::obs {

enum class Account {
  unknown,     // not asked yet
  not_linked,  // no device record
  revoked,     // the service no longer knows this computer; the record is gone
  linked,      // the service answered
  offline,     // linked, but the service could not be asked
  no_program,  // Vextrel itself was not found
  failed,      // --status ended without a status event
};

struct RecentClip {
  std::string name, path;
  std::int64_t mtime = 0;
};

struct PanelState {
  Account account = Account::unknown;
  std::string login;
  // The account's choices and its own defaults, as --status gave them.
  std::vector<std::string> layouts, styles, fonts;
  std::string account_layout, account_style, account_font;
  std::string limits;   // "3/30 clips this month" and the like; empty when unknown
  std::string problem;  // why the account state is not known

  // A --link run: the code and the page, or why it ended.
  bool linking = false;
  std::string link_code, link_url, link_error;

  std::string recent_folder;
  std::vector<RecentClip> recent;

  // The last clip job's outcome as the user reads it.
  std::string last_clip;
  std::string last_clip_path;  // the first vertical clip, for "Open"
};

// One line of text for the account, such as "Linked as ana".
std::string account_text(const PanelState& state);

// A --status run's event; `exit_status` and the end of output come through finish_status.
void apply_status(PanelState& state, const Event& event);
// A --status run that ended without a status event.
void finish_status_without_event(PanelState& state, const std::string& why);

// A --link run's events: "code", "linked" or "error".
void apply_link(PanelState& state, const Event& event);
// A --link run that ended without its final event.
void finish_link_without_event(PanelState& state, const std::string& why);

// --unlink's "unlinked" event.
void apply_unlink(PanelState& state, const Event& event);

// --recent's "recent" event.
void apply_recent(PanelState& state, const Event& event);

// A --process run, folded event by event.
struct ClipOutcome {
  std::string status;  // "done", "pending", "failed", "needs_review", "error"; empty while running
  std::string raw, error, pending;
  std::vector<std::string> formatted;
  std::optional<int> http;
  bool relink = false;
  std::vector<std::string> log;  // the "log" events' messages
  int unreadable_lines = 0;      // lines that were not events
};

class ClipReader {
 public:
  // Folds one event; gives the progress text to show for it (empty for none).
  std::string add(const Event& event);
  const ClipOutcome& outcome() const { return outcome_; }
  bool ended() const { return !outcome_.status.empty(); }

 private:
  ClipOutcome outcome_;
};

// The sentence the user reads once a clip job has ended. `exit_status` is the
// child's status (nothing when it did not end by itself); `stopped_why` says why
// the plugin gave up on it, when it did.
std::string outcome_text(const ClipOutcome& outcome, std::optional<int> exit_status,
                         const std::string& stopped_why = "");

// A friendly rendering of a log message: "Vextrel: saved /x/raw.mp4" → "Clip saved: /x/raw.mp4".
std::string progress_text(const std::string& message);

}  // namespace vextrel::obs
