// A clip job and its outcome, as the client's jobs (Vextrel::process, start_job,
// run_started, retry_pending) hold and give them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vextrel_client/facecam_rect.h"
#include "vextrel_client/json_out.h"

namespace vextrel {

// A clip job: its raw clip and what is sent with it, and once uploaded the service's id.
// Its journal record (raw, duration, keep_last, prefs, created, "facecam" only when the job
// has one, and later clip_id, error, tries) is read with from_json and written from `record`,
// which keeps the keys' order and any key this program does not read; the changes below are
// made to both.
struct ClipJob {
  std::string raw;                     // the raw clip's path
  double duration = 0;                 // X-Clip-Duration: "duration" when it is a number
  std::optional<long long> keep_last;  // X-Clip-Keep-Last: "keep_last" when it is a number
  std::optional<std::string> layout;   // the preferences ("prefs"): non-empty texts only
  std::optional<std::string> style;
  std::optional<std::string> font;
  // Where the webcam shows on the canvas: "facecam" (facecam_json) when it is a valid one.
  // Sent only to an account that offers the "facecam" layout.
  std::optional<FacecamRect> facecam;
  Json clip_id;  // the service's id once uploaded; null before
  Json record;   // the journal record

  // Throws nlohmann::json::exception when "raw" is there and not a text.
  static ClipJob from_json(Json record);

  // Whether the clip was sent: a clip id that is neither null nor "".
  bool uploaded() const;
  // The clip id of the upload's receipt.
  void set_clip_id(const Json& id);
  // The service no longer knows the clip: its id is kept as "forgotten_clip_id" and the
  // clip is sent again, once (a job that forgot one before keeps its id).
  void forget_clip_id();
  // A failure that parks the job: "error" (its first 300 characters) and "tries" counted.
  void count_failure(const std::string& failure);
};

// How a clip job ended.
enum class JobStatus {
  done,          // the formatted clips are in the library
  failed,        // the service could not make the clip (its own final status)
  needs_review,  // the service holds the clip for a person to look at (its own final status)
  error,         // refused for good (HTTP 400, 401, 403, 413, 415): retrying cannot help
  pending,       // parked: a later retry pass runs it again
};

// The status's name in the outcome's record: "done", "failed", "needs_review", "error",
// "pending".
std::string_view job_status_name(JobStatus status);

struct JobOutcome {
  JobStatus status = JobStatus::error;
  std::string raw;                     // the raw clip
  std::vector<std::string> formatted;  // done: the formatted clips, first the main one
  // failed, needs_review: the service's "error" value as it sent it (null when it had
  // none); error: the refusal's text, as a string.
  Json error;
  long http = 0;        // error: the refusal's HTTP status
  std::string pending;  // pending: the parked record's path
};

// The outcome's record, as the headless commands print it and the desktop's engine hands
// it on: {"status", "raw"} and then, by status, "formatted" (done), "error" (failed,
// needs_review), "error" and "http" (error), "pending" (pending).
Json to_json(const JobOutcome& outcome);

}  // namespace vextrel
