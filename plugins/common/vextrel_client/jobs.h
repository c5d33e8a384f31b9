// The outcome of a clip job, as the client's jobs (Vextrel::process, run_started,
// retry_pending) give it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vextrel_client/json_out.h"

namespace vextrel {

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
  long http = 0;         // error: the refusal's HTTP status
  std::string pending;   // pending: the parked record's path
};

// The outcome's record, as the headless commands print it and the desktop's engine hands
// it on: {"status", "raw"} and then, by status, "formatted" (done), "error" (failed,
// needs_review), "error" and "http" (error), "pending" (pending).
Json to_json(const JobOutcome& outcome);

}  // namespace vextrel
