/*
 * Folds the events that runs of the Vextrel program print into the state the dialog shows, and
 * words that state for the user. The apply_ functions change a PanelState owned by the caller and
 * leave it alone for event names they do not handle; the finish_ functions serve runs that ended
 * without their event. A clip run goes another way: ClipReader gathers events in a ClipOutcome
 * until a final event sets its status, and outcome_text then makes the sentence. Nothing here
 * locks, so a caller with several threads must guard the state itself.
 */
#include "vextrel_obs/state.h"

#include <algorithm>

#include "vextrel_client/notices.h"

namespace vextrel::obs {

namespace {

// Integers are tested before is_number, which is true for them as well; other numbers keep their
// JSON form, so 2.5 gives "2.5". Null, arrays and objects give an empty text, which the callers
// below treat as no value.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number()) return value.dump();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  return "";
}

// A choice list as the service sent it: names, or records with an id or a name.
std::vector<std::string> choices(const Json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    std::string name = text_of(item);
    // For a record the first of id, name and value that holds a string is taken, so ["split",
    // {"id": "neon", "name": "Neon"}, {}] gives "split" and "neon"; the empty record is dropped.
    if (name.empty() && item.is_object())
      for (const char* k : {"id", "name", "value"})
        if (item.contains(k) && item[k].is_string()) {
          name = item[k].get<std::string>();
          break;
        }
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

std::string value_text(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? std::string() : text_of(*it);
}

std::string limits_text(const Json& body) {
  auto it = body.find("limits");
  if (it == body.end() || !it->is_object()) return "";
  std::string out;
  for (const auto& [key, value] : it->items()) {
    std::string part;
    if (key == "max_bytes" && value.is_number()) {
      // Bytes to whole megabytes, cut and not rounded: 524288000 gives "uploads up to 500 MB". The
      // clamp keeps the value inside what long long holds, since casting a larger double is
      // undefined.
      const double mb = value.get<double>() / (1024 * 1024);
      part = "uploads up to " + std::to_string(static_cast<long long>(std::clamp(mb, 0.0, 1e15))) +
             " MB";
    } else if (key == "monthly_clips" && value.is_number()) {
      part = text_of(value) + " clips a month";
    } else if (key == "max_clip_seconds" && value.is_number()) {
      part = "clips up to " + text_of(value) + " s";
    } else {
      // A limit without a wording of its own, or one above whose value is not a number, is shown
      // under its key: "max_files": 3 becomes "max files: 3". One without a text, such as null, is
      // left out together with its comma.
      std::string name = key;
      for (char& c : name)
        if (c == '_') c = ' ';
      std::string v = text_of(value);
      if (v.empty()) continue;
      part = name + ": " + v;
    }
    out += (out.empty() ? "" : ", ") + part;
  }
  return out;
}

}  // namespace

// The switch has no default, so a compiler can warn when an Account value is added without a text.
// The last return covers only a value outside the enumeration.
std::string account_text(const PanelState& state) {
  switch (state.account) {
    case Account::unknown:
      return "Checking the account…";
    case Account::not_linked:
      return "This computer is not linked to a Vextrel account.";
    case Account::revoked:
      return "This computer was unlinked on the Vextrel site. Link it again.";
    case Account::linked:
      return "Linked as " + (state.login.empty() ? std::string("(no name)") : state.login) + ".";
    case Account::offline:
      return "Linked as " + (state.login.empty() ? std::string("(no name)") : state.login) +
             ", but the clip service cannot be reached (offline).";
    case Account::no_program:
      return state.problem.empty() ? "The Vextrel program was not found." : state.problem;
    case Account::failed:
      return "The account could not be checked: " + state.problem;
  }
  return "";
}

// Any status event clears the old problem, whatever it reports. An unlinked answer also clears the
// login and limits but keeps the choice lists. A missing "linked" counts as not linked.
void apply_status(PanelState& state, const Event& event) {
  if (event.name != "status") return;
  const Json& b = event.body;
  state.problem.clear();
  bool linked = b.value("linked", false);
  if (!linked) {
    state.account = event.text("error") == "revoked" ? Account::revoked : Account::not_linked;
    state.login.clear();
    state.limits.clear();
    return;
  }
  // Taken before the offline check, because account_text names the login in the offline sentence
  // too.
  state.login = event.text("login");
  if (b.value("offline", false)) {
    state.account = Account::offline;
    return;  // the lists keep what an earlier answer gave
  }
  state.account = Account::linked;
  state.account_layout = value_text(b, "layout");
  state.account_style = value_text(b, "style");
  state.account_font = value_text(b, "font");
  state.layouts = choices(b, "layouts");
  state.styles = choices(b, "styles");
  state.fonts = choices(b, "fonts");
  state.limits = limits_text(b);
}

// Only the account state and the reason change; login, lists and limits stay as an earlier run
// left them.
void finish_status_without_event(PanelState& state, const std::string& why) {
  state.account = Account::failed;
  state.problem = why;
}

// "code" starts the waiting phase, and "linked" or "error" ends it; both wipe the code and address
// so the dialog stops showing them. "linked" brings only the login: the choice lists and limits
// are filled by a later status event.
void apply_link(PanelState& state, const Event& event) {
  if (event.name == "code") {
    state.linking = true;
    state.link_code = event.text("code");
    state.link_url = event.text("url");
    state.link_error.clear();
  } else if (event.name == "linked") {
    state.linking = false;
    state.link_code.clear();
    state.link_url.clear();
    state.link_error.clear();
    state.account = Account::linked;
    state.login = event.text("login");
  } else if (event.name == "error") {
    state.linking = false;
    state.link_code.clear();
    state.link_url.clear();
    state.link_error = event.text("error");
    // The dialog shows a failure only when this text is not empty, so an error without a text gets
    // one here.
    if (state.link_error.empty()) state.link_error = "linking failed";
  }
}

void finish_link_without_event(PanelState& state, const std::string& why) {
  state.linking = false;
  state.link_code.clear();
  state.link_url.clear();
  state.link_error = why;
}

void apply_unlink(PanelState& state, const Event& event) {
  if (event.name != "unlinked") return;
  state.account = Account::not_linked;
  state.login.clear();
  state.limits.clear();
}

void apply_recent(PanelState& state, const Event& event) {
  if (event.name != "recent") return;
  state.recent_folder = event.text("folder");
  state.recent.clear();
  auto items = event.body.find("items");
  if (items == event.body.end() || !items->is_array()) return;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    RecentClip clip;
    clip.name = item.value("name", "");
    clip.path = item.value("path", "");
    if (item.contains("mtime") && item["mtime"].is_number())
      clip.mtime = static_cast<std::int64_t>(std::clamp(item["mtime"].get<double>(), -1e15, 1e15));
    if (!clip.path.empty()) state.recent.push_back(std::move(clip));
    // Counted after the push, so entries without a path do not use up one of the ten places.
    if (state.recent.size() == 10) break;
  }
}

// The program's prefix goes first, then known beginnings are reworded: "Vextrel: saved /x/raw.mp4"
// gives "Replay copied to /x/raw.mp4. Uploading…". The offsets 6 and 8 are the lengths of "saved "
// and "uploaded". Any other message is returned without the prefix.
std::string progress_text(const std::string& message) {
  std::string text = message;
  const std::string prefix = "Vextrel: ";
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  if (text.rfind("saved ", 0) == 0) return "Replay copied to " + text.substr(6) + ". Uploading…";
  if (text.rfind("uploaded", 0) == 0)
    return "Uploaded" + text.substr(8) + ". Waiting for the vertical clips…";
  return text;
}

// Unreadable lines are counted even after the final event, since that test comes first. Only log
// events give a progress text; a final event fills the outcome and returns nothing, because its
// sentence comes from outcome_text.
std::string ClipReader::add(const Event& event) {
  if (!event.valid()) {
    ++outcome_.unreadable_lines;
    return "";
  }
  if (ended()) return "";  // nothing counts after the final event
  const Json& b = event.body;
  if (event.name == "log") {
    std::string message = event.text("message");
    outcome_.log.push_back(message);
    const std::string saved = "Vextrel: saved ";
    // Remembered from the log so that outcome_text can still name the raw clip when the run dies
    // before a final event. A final event replaces it with its own value.
    if (message.rfind(saved, 0) == 0) outcome_.raw = message.substr(saved.size());
    return progress_text(message);
  }
  static const char* const FINAL[] = {"done", "pending", "failed", "needs_review", "error"};
  bool final_event = false;
  for (const char* name : FINAL) final_event = final_event || event.name == name;
  if (!final_event) return "";
  outcome_.status = event.name;
  outcome_.raw = event.text("raw");
  outcome_.error = event.text("error");
  outcome_.pending = event.text("pending");
  outcome_.relink = b.value("relink", false);
  if (b.contains("http") && b["http"].is_number_integer()) outcome_.http = b["http"].get<int>();
  if (b.contains("formatted") && b["formatted"].is_array())
    for (const auto& path : b["formatted"])
      if (path.is_string()) outcome_.formatted.push_back(path.get<std::string>());
  return "";
}

// The cases go from most to least specific: a lost link, any other final event, the plugin's own
// reason for stopping, then the bare exit. With exit status 3 and a raw clip at /x/raw.mp4 the
// last one reads "Vextrel stopped without a result (exit status 3); the raw clip is /x/raw.mp4."
std::string outcome_text(const ClipOutcome& o, std::optional<int> exit_status,
                         const std::string& stopped_why) {
  if (o.status == "error" && o.relink)
    return "This computer is not connected to a Vextrel account. Open Tools → Vextrel and "
           "click \"Link this computer\".";
  // The sentences of the tray application.
  if (!o.status.empty()) return notice_text(clip_notice(o.status, o.raw, o.formatted, o.error));
  // No final event.
  if (!stopped_why.empty()) return "Vextrel " + stopped_why + ".";
  std::string text = "Vextrel stopped without a result";
  if (exit_status) text += " (exit status " + std::to_string(*exit_status) + ")";
  if (!o.raw.empty()) text += "; the raw clip is " + o.raw;
  return text + ".";
}

}  // namespace vextrel::obs
