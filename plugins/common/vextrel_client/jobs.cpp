// Clip jobs and the pending queue. The raw clip is on disk before any request
// is made and no outcome removes it; a job that fails for a reason that may
// pass is parked as a pending record and run again by a later retry pass.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "vextrel_client/ffmpeg.h"
#include "vextrel_client/jobs.h"
#include "vextrel_client/journal.h"
#include "vextrel_client/library.h"
#include "vextrel_client/paths.h"
#include "vextrel_client/service.h"
#include "vextrel_client/unicode.h"
#include "vextrel_client/vextrel.h"
#include "vextrel_platform/path_text.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

// Refusals that a retry cannot mend; every other status parks the job.
bool ends_job(long status) {
  return status == 400 || status == 401 || status == 403 || status == 413 || status == 415;
}

std::optional<std::string> text_pref(const Json& prefs, const char* key) {
  auto it = prefs.find(key);
  if (it == prefs.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

std::string value_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return "null";
  return it->is_string() ? it->get<std::string>() : dump_line(*it);
}

// Room kept in the journal for the clip id that an upload's receipt gives; a longer id is
// recorded the ordinary way.
constexpr std::size_t RESERVED_CLIP_ID_BYTES = 1024;

// Account-state refusals: the device is not (or no longer) linked, or the
// month's limit is used up. In a retry pass they keep the job parked.
bool account_refusal(long status) {
  return status == 401 || status == 403;
}

JobOutcome outcome_of(JobStatus status, const std::string& raw) {
  JobOutcome outcome;
  outcome.status = status;
  outcome.raw = raw;
  return outcome;
}

// The ClipJob keys in their stored order; `extra` keys of the in-flight form
// (the replay of a job whose raw clip is not saved yet) are left out.
Json clip_job(const std::string& raw, double duration, const Json& keep_last, const Json& prefs,
              const Json& created, const std::optional<FacecamRect>& facecam) {
  Json job = Json::object();
  job["raw"] = raw;
  job["duration"] = duration;
  job["keep_last"] = keep_last;
  job["prefs"] = prefs;
  job["created"] = created;
  if (facecam) job["facecam"] = facecam_json(*facecam);
  return job;
}

// What a retry pass can do with a recorded raw clip.
enum class RawState {
  usable,       // a regular file (not a link, folder or FIFO) directly inside the raw folder
  gone,         // nothing by that name: the job can never be done
  unreachable,  // the system could not say (no access, an I/O error, a drive not there yet)
  unusable,     // anything else: the job can never be sent
};

// The state of a recorded raw clip, and why it cannot be sent ("" when it can). Only a
// missing file counts as gone; an error of the system leaves the job for a later pass.
RawState raw_state(const std::string& raw, const std::string& raw_folder, std::string& why) {
  std::error_code folder_ec, parent_ec, ec;
  const fs::path folder = fs::weakly_canonical(utf8_path(raw_folder), folder_ec);
  const fs::path parent = fs::weakly_canonical(utf8_path(raw).parent_path(), parent_ec);
  if (folder_ec || parent_ec) {
    why = "its raw folder cannot be read (" + (folder_ec ? folder_ec : parent_ec).message() + ")";
    return RawState::unreachable;
  }
  if (utf8_path(raw).filename().empty() || parent != folder) {
    why = "its raw clip is not in the raw folder";
    return RawState::unusable;
  }
  const auto type = fs::symlink_status(utf8_path(raw), ec).type();
  if (type == fs::file_type::not_found) {
    why = "its raw clip is gone";
    return RawState::gone;
  }
  if (ec) {
    why = "its raw clip cannot be read (" + ec.message() + ")";
    return RawState::unreachable;
  }
  if (type != fs::file_type::regular) {
    why = "its raw clip is not a regular file";
    return RawState::unusable;
  }
  why.clear();
  return RawState::usable;
}

}  // namespace

std::string_view job_status_name(JobStatus status) {
  switch (status) {
    case JobStatus::done:
      return "done";
    case JobStatus::failed:
      return "failed";
    case JobStatus::needs_review:
      return "needs_review";
    case JobStatus::error:
      return "error";
    case JobStatus::pending:
      return "pending";
  }
  return "error";
}

Json to_json(const JobOutcome& outcome) {
  Json record = Json::object();
  record["status"] = std::string(job_status_name(outcome.status));
  record["raw"] = outcome.raw;
  switch (outcome.status) {
    case JobStatus::done:
      record["formatted"] = outcome.formatted;
      break;
    case JobStatus::failed:
    case JobStatus::needs_review:
      record["error"] = outcome.error;
      break;
    case JobStatus::error:
      record["error"] = outcome.error;
      record["http"] = outcome.http;
      break;
    case JobStatus::pending:
      record["pending"] = outcome.pending;
      break;
  }
  return record;
}

ClipJob ClipJob::from_json(Json record) {
  ClipJob job;
  job.raw = record.value("raw", std::string());
  const Json duration = record.value("duration", Json(0.0));
  job.duration = duration.is_number() ? duration.get<double>() : 0.0;
  const Json keep = record.value("keep_last", Json(nullptr));
  if (keep.is_number()) job.keep_last = static_cast<long long>(keep.get<double>());
  Json prefs = record.value("prefs", Json::object());
  if (!prefs.is_object()) prefs = Json::object();
  job.layout = text_pref(prefs, "layout");
  job.style = text_pref(prefs, "style");
  job.font = text_pref(prefs, "font");
  if (auto it = record.find("facecam"); it != record.end()) job.facecam = facecam_from_json(*it);
  job.clip_id = record.value("clip_id", Json(nullptr));
  job.record = std::move(record);
  return job;
}

bool ClipJob::uploaded() const {
  if (clip_id.is_null()) return false;
  return !(clip_id.is_string() && clip_id.get_ref<const std::string&>().empty());
}

void ClipJob::set_clip_id(const Json& id) {
  clip_id = id;
  record["clip_id"] = id;
}

void ClipJob::forget_clip_id() {
  if (record.contains("forgotten_clip_id")) return;
  record["forgotten_clip_id"] = record["clip_id"];
  record.erase("clip_id");
  clip_id = nullptr;
}

void ClipJob::count_failure(const std::string& failure) {
  record["error"] = first_chars(failure, 300);
  long long tries = 0;
  if (auto it = record.find("tries"); it != record.end() && it->is_number_integer())
    tries = it->get<long long>();
  record["tries"] = tries + 1;
}

JobOutcome Vextrel::process(const std::string& src, int seconds, const std::string& scene,
                            const Json& prefs, const std::optional<std::string>& ffmpeg,
                            SleepFn sleep, bool move,
                            const std::optional<FacecamRect>& facecam) const {
  return run_started(start_job(src, seconds, scene, prefs, ffmpeg, move, facecam), ffmpeg,
                     std::move(sleep));
}

StartedJob Vextrel::start_job(const std::string& src, int seconds, const std::string& scene,
                              const Json& prefs, const std::optional<std::string>& ffmpeg,
                              bool move, const std::optional<FacecamRect>& facecam) const {
  const std::optional<FacecamRect> rect =
      facecam && valid_facecam(*facecam) ? facecam : std::nullopt;
  Json clean = Json::object();
  if (prefs.is_object()) {
    for (const char* key : {"layout", "style", "font"})
      if (auto value = text_pref(prefs, key)) clean[key] = *value;
  }
  check_replay(src);
  const LibraryDirs d = dirs();
  const Json created = clock_();

  // The journal entry comes first and takes the raw clip's name: from here on
  // a crash leaves a job that a later pass finishes from the replay.
  std::shared_ptr<JournalEntry> entry;
  Json record;
  const std::string raw = claim_raw_name(
      d.raw, d.pending, created.get<double>(), scene, [&](const std::string& candidate) {
        record = clip_job(candidate, 0, Json(nullptr), clean, created, rect);
        record.erase("duration");
        record.erase("keep_last");
        record["src"] = path_utf8(fs::absolute(utf8_path(src)));
        record["seconds"] = seconds;
        record["move"] = move;
        entry = JournalEntry::create(d.pending, path_utf8(utf8_path(candidate).filename()), record);
        return entry != nullptr;
      });
  SaveRawResult saved;
  try {
    saved = _fill_raw(src, seconds, ffmpeg, raw, move);
  } catch (const std::exception& e) {
    // A full disk, an I/O error or a folder flush that failed after the raw clip got its
    // name: while the raw clip or the replay is there, a later pass can still make the clip.
    std::error_code ec;
    if (fs::is_regular_file(utf8_path(raw), ec) || fs::is_regular_file(utf8_path(src), ec)) {
      try {
        ClipJob unfinished = ClipJob::from_json(record);
        _park(unfinished, std::string("cannot save the raw clip: ") + e.what(), *entry);
      } catch (const std::exception&) {
        // Left in flight: a later pass takes it over once this process lets it go.
      }
    } else {
      entry->end();
    }
    throw;
  } catch (...) {
    entry->end();
    throw;
  }
  ClipJob job = ClipJob::from_json(clip_job(saved.raw, saved.duration,
                                            saved.trimmed ? Json(nullptr) : Json(seconds), clean,
                                            created, rect));
  try {
    entry->update(job.record);
  } catch (const std::exception&) {
    // The entry still names the replay; a later pass finds the raw clip saved.
  }
  log("Vextrel: saved " + saved.raw);
  return {std::move(job), std::move(entry)};
}

JobOutcome Vextrel::run_started(StartedJob started, const std::optional<std::string>& ffmpeg,
                                SleepFn sleep) const {
  return _run_entry(std::move(started.job), *started.entry, ffmpeg, std::move(sleep), false);
}

JobOutcome Vextrel::_run_job(Json record, const std::optional<std::string>& ffmpeg,
                             SleepFn sleep) const {
  const LibraryDirs d = dirs();
  ClipJob job = ClipJob::from_json(std::move(record));
  const std::string name = path_utf8(utf8_path(job.raw).filename());
  std::unique_ptr<JournalEntry> entry = JournalEntry::create(d.pending, name, job.record);
  if (!entry) throw std::runtime_error("the job for " + name + " is already being run");
  return _run_entry(std::move(job), *entry, ffmpeg, std::move(sleep), false);
}

namespace {

// An upload copy left by an earlier attempt is made anew or no longer needed.
void remove_upload_copy(const std::string& raw) {
  std::error_code ec;
  fs::remove(utf8_path(upload_copy_path(raw)), ec);
}

// The upload step: the clip (shrunk to the account's limit when it is over it) is sent and
// the clip id of its receipt recorded in the job and in its entry.
void send_clip(const Vextrel& cn, ClipJob& job, JournalEntry& entry,
               const std::optional<std::string>& ffmpeg) {
  const std::string& raw = job.raw;
  Json account = cn.me();
  const long long max_bytes = upload_limit(account);
  const std::string to_send = cn.shrink_if_needed(raw, max_bytes, ffmpeg);
  // The record that will carry the clip id gets its room on the disk before the clip is
  // sent: once the service has it, a full disk cannot keep its id from being recorded.
  Json uploaded = job.record;
  uploaded["clip_id"] = std::string(RESERVED_CLIP_ID_BYTES, 'x');
  entry.reserve(dump_line(uploaded).size());
  Json receipt;
  try {
    // A service that does not offer the facecam layout never gets the key.
    const std::optional<FacecamRect> facecam =
        offers_layout(account, "facecam") ? job.facecam : std::nullopt;
    receipt =
        cn.upload(to_send, job.duration, job.keep_last, job.layout, job.style, job.font, facecam);
  } catch (...) {
    // The upload copy is made anew at every attempt; none is left lying around.
    if (to_send != raw) remove_upload_copy(raw);
    throw;
  }
  auto id = receipt.is_object() ? receipt.find("clip_id") : receipt.end();
  if (!receipt.is_object() || id == receipt.end() || id->is_null() ||
      (id->is_string() && id->get_ref<const std::string&>().empty()))
    throw DecodeError("the service's upload receipt has no \"clip_id\"");
  job.set_clip_id(*id);
  // The clip id is on the disk before anything else happens: whatever
  // follows, the clip is never sent twice.
  try {
    entry.update(job.record);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot record the uploaded clip: ") + e.what());
  }
  if (to_send != raw) remove_upload_copy(raw);
  cn.log("Vextrel: uploaded (" + value_text(receipt, "used_this_month") + "/" +
         value_text(receipt, "limit") + " this month)");
}

// The processing wait for the job's clip: its final status.
Json await_clip(const Vextrel& cn, ClipJob& job, double wait_limit, const SleepFn& sleep) {
  try {
    return cn.wait(job.clip_id, wait_limit, 5, sleep);
  } catch (const ApiError& e) {
    // The service no longer knows the clip (its store was reset, the clip expired): the
    // next pass uploads the raw clip again, once, instead of asking for it for ever.
    if (e.status() == 404) job.forget_clip_id();
    throw;
  }
}

// The end of a job whose clip has its final status: a clip the service did not make is
// told as it is, a made one is downloaded. The entry ends either way.
JobOutcome finish_clip(const Vextrel& cn, const Json& status, const ClipJob& job,
                       JournalEntry& entry, const std::optional<std::string>& ffmpeg) {
  const std::string& raw = job.raw;
  const std::string state = status["status"].is_string() ? status["status"].get<std::string>()
                                                         : dump_line(status["status"]);
  if (state != "done") {
    Json error = status.value("error", Json(nullptr));
    std::string text = error.is_null()     ? ""
                       : error.is_string() ? error.get<std::string>()
                                           : dump_line(error);
    cn.log("Vextrel: clip " + state + ": " + text);
    entry.end();
    // wait() gives only final statuses: "done", "failed" or "needs_review".
    JobOutcome outcome =
        outcome_of(state == "failed" ? JobStatus::failed : JobStatus::needs_review, raw);
    outcome.error = error;
    return outcome;
  }

  std::string layout;
  if (auto it = status.find("layout"); it != status.end() && it->is_string())
    layout = it->get<std::string>();
  if (layout.empty()) layout = job.layout.value_or("default");
  std::vector<std::string> files = cn.download(status, raw, layout, ffmpeg);
  cn.log("Vextrel: formatted clip saved: " + (files.empty() ? std::string("(none)") : files[0]));
  entry.end();
  JobOutcome outcome = outcome_of(JobStatus::done, raw);
  outcome.formatted = std::move(files);
  return outcome;
}

JobOutcome pending_outcome(const std::string& raw, const std::string& record) {
  JobOutcome outcome = outcome_of(JobStatus::pending, raw);
  outcome.pending = record;
  return outcome;
}

}  // namespace

JobOutcome Vextrel::_run_entry(ClipJob job, JournalEntry& entry,
                               const std::optional<std::string>& ffmpeg, SleepFn sleep,
                               bool in_retry, bool* stop_pass, double wait_limit) const {
  const std::string raw = job.raw;
  try {
    // A clip that a retry pass finds uploaded already is asked about once, not waited for:
    // a clip the service keeps processing holds up neither the pass nor a new clip.
    if (in_retry && job.uploaded()) wait_limit = 0;
    if (!job.uploaded()) {
      send_clip(*this, job, entry, ffmpeg);
    } else {
      remove_upload_copy(raw);
    }
    const Json status = await_clip(*this, job, wait_limit, sleep);
    return finish_clip(*this, status, job, entry, ffmpeg);
  } catch (const ApiError& e) {
    if (ends_job(e.status()) && !(in_retry && account_refusal(e.status()))) {
      log(std::string("Vextrel: ") + e.what());
      entry.end();
      JobOutcome outcome = outcome_of(JobStatus::error, raw);
      outcome.error = e.what();
      outcome.http = e.status();
      return outcome;
    }
    if (in_retry && account_refusal(e.status()) && stop_pass) *stop_pass = true;
    return pending_outcome(raw, _park(job, e.what(), entry));
  } catch (const std::exception& e) {
    return pending_outcome(raw, _park(job, e.what(), entry));
  }
}

std::string Vextrel::_park(ClipJob& job, const std::string& failure) const {
  const LibraryDirs d = dirs();
  const std::string path = path_utf8(utf8_path(d.pending) /
                                     utf8_path(path_utf8(utf8_path(job.raw).filename()) + ".json"));
  job.count_failure(failure);
  write_durably(path, dump_line(job.record));
  log("Vextrel: queued for retry (" + failure + ")");
  return path;
}

std::string Vextrel::_park(ClipJob& job, const std::string& failure, JournalEntry& entry) const {
  job.count_failure(failure);
  const std::string path = entry.park(job.record);
  log("Vextrel: queued for retry (" + failure + ")");
  return path;
}

namespace {

// The journal's entries in `pending` that a retry pass looks at, in the order it takes
// them: parked records, and the entries of jobs whose process died while running them.
std::vector<std::string> journal_names(const std::string& pending) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(pending)) {
    std::string name = path_utf8(entry.path().filename());
    if (name.ends_with(".json") || name.ends_with(".json.run")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The entry at `path` when this pass could take it; nothing when another pass or its owner
// has it, or it cannot be taken now (told in the log).
std::unique_ptr<JournalEntry> claim_pending(const Vextrel& cn, const std::string& path) {
  std::unique_ptr<JournalEntry> entry;
  JournalEntry::Claim claim = JournalEntry::Claim::gone;
  try {
    claim = JournalEntry::claim(path, entry);
  } catch (const std::exception& e) {
    cn.log("Vextrel: cannot take pending record " + path + " (" + e.what() +
           "); left for a later retry");
    return nullptr;
  }
  if (claim == JournalEntry::Claim::not_a_file)
    cn.log("Vextrel: cannot read pending record " + path + "; left for a later retry");
  if (claim != JournalEntry::Claim::taken) return nullptr;
  return entry;
}

// The record of a claimed entry. One that is not a record of its own raw clip is kept for a
// person to look at, under a name that no pass reads again, and gives nothing.
std::optional<Json> read_pending(const Vextrel& cn, JournalEntry& entry, const std::string& path) {
  Json record = parse_json_or_discarded(entry.text());
  if (record.is_discarded() || !record.is_object() || !record.contains("raw") ||
      !record["raw"].is_string() || record["raw"].get_ref<const std::string&>().empty() ||
      path_utf8(utf8_path(record["raw"].get<std::string>()).filename()) != entry.raw_name()) {
    try {
      const std::string aside = entry.set_aside();
      cn.log("Vextrel: pending record " + path + " is broken; set aside as " + aside);
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  return record;
}

}  // namespace

std::optional<ClipJob> Vextrel::_pending_job(Json record, JournalEntry& entry,
                                             const std::string& raw_folder,
                                             const std::optional<std::string>& ffmpeg) const {
  const std::string raw = record["raw"].get<std::string>();
  std::string why;
  RawState state = raw_state(raw, raw_folder, why);
  std::optional<ClipJob> job;
  if (record.contains("src") && (state == RawState::usable || state == RawState::gone)) {
    job = _resume_start(record, entry, ffmpeg);
    if (!job) return std::nullopt;
    state = raw_state(raw, raw_folder, why);
  } else {
    job = ClipJob::from_json(std::move(record));
  }
  if (state == RawState::unreachable) {
    log("Vextrel: pending job of " + raw + " left for a later retry: " + why);
    return std::nullopt;  // the entry is let go and taken up again by a later pass
  }
  if (state == RawState::gone) {
    entry.end();
    log("Vextrel: dropped the pending job of " + raw + ": " + why);
    return std::nullopt;
  }
  if (state != RawState::usable) {
    try {
      const std::string aside = entry.set_aside();
      log("Vextrel: pending job of " + raw + " can never be sent (" + why + "); set aside as " +
          aside);
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  return job;
}

std::vector<JobOutcome> Vextrel::retry_pending(const std::optional<std::string>& ffmpeg,
                                               SleepFn sleep) const {
  const LibraryDirs d = dirs();
  remove_stale_temporaries(d.pending);
  remove_stale_temporaries(d.formatted);

  std::vector<JobOutcome> outcomes;
  const double deadline = clock_() + RETRY_PASS_SECONDS;
  for (const auto& name : journal_names(d.pending)) {
    const double left = deadline - clock_();
    if (left <= 0) {
      log("Vextrel: the retry pass has run its time; the other pending jobs wait for the next one");
      break;
    }
    const std::string path = path_utf8(utf8_path(d.pending) / utf8_path(name));
    std::unique_ptr<JournalEntry> entry = claim_pending(*this, path);
    if (!entry) continue;
    std::optional<Json> record = read_pending(*this, *entry, path);
    if (!record) continue;
    std::optional<ClipJob> job = _pending_job(std::move(*record), *entry, d.raw, ffmpeg);
    if (!job) continue;
    bool stop = false;
    outcomes.push_back(_run_entry(std::move(*job), *entry, ffmpeg, sleep, true, &stop,
                                  std::min(left, PROCESSING_WAIT_SECONDS)));
    if (stop) break;  // the account refuses every job for now: the rest wait too
  }
  return outcomes;
}

std::optional<ClipJob> Vextrel::_resume_start(const Json& record, JournalEntry& entry,
                                              const std::optional<std::string>& ffmpeg) const {
  // A process died before the raw clip of its new job was complete: the clip
  // is made again from the replay, or taken as it is when it got its name.
  const std::string raw = record["raw"].get<std::string>();
  const int seconds = record.value("seconds", 60);
  const Json prefs = record.value("prefs", Json::object());
  const Json created = record.value("created", Json(clock_()));
  std::optional<FacecamRect> facecam;
  if (auto it = record.find("facecam"); it != record.end()) facecam = facecam_from_json(*it);
  std::error_code ec;
  if (fs::symlink_status(utf8_path(raw), ec).type() == fs::file_type::regular) {
    std::error_code ignore;
    fs::remove(utf8_path(raw_temp_path(raw)), ignore);
    auto measured = probe_duration(raw);
    return ClipJob::from_json(clip_job(raw, measured && *measured > 0 ? *measured : seconds,
                                       Json(seconds), prefs, created, facecam));
  }
  const std::string src = record.value("src", std::string());
  const auto src_type =
      src.empty() ? fs::file_type::not_found : fs::status(utf8_path(src), ec).type();
  if (src_type == fs::file_type::none || src_type == fs::file_type::unknown) {
    // The system could not say (no access, an I/O error, a drive not mounted yet): the
    // replay may well be there on a later pass.
    log("Vextrel: cannot reach the replay " + src + " of " + raw + " (" + ec.message() +
        "); left for a later retry");
    return std::nullopt;
  }
  if (src_type != fs::file_type::regular) {
    std::error_code ignore;
    fs::remove(utf8_path(raw_temp_path(raw)), ignore);
    entry.end();
    log("Vextrel: dropped the unfinished job of " + raw + ": its replay " + src + " is gone");
    return std::nullopt;
  }
  try {
    SaveRawResult saved = _fill_raw(src, seconds, ffmpeg, raw, record.value("move", false));
    ClipJob job = ClipJob::from_json(clip_job(saved.raw, saved.duration,
                                              saved.trimmed ? Json(nullptr) : Json(seconds), prefs,
                                              created, facecam));
    try {
      entry.update(job.record);
    } catch (const std::exception&) {
    }
    return job;
  } catch (const std::exception& e) {
    log("Vextrel: cannot save the raw clip " + raw + " (" + e.what() + "); left for a later retry");
    return std::nullopt;  // the entry is let go and taken up again by a later pass
  }
}

}  // namespace vextrel
