// The service client: the one object through which the program talks to the
// clip service and handles a clip once it exists as a file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vextrel_client/facecam_rect.h"
#include "vextrel_client/http.h"
#include "vextrel_client/jobs.h"
#include "vextrel_client/json_out.h"
#include "vextrel_client/token_store.h"

namespace vextrel {

inline constexpr const char* VERSION = "0.1.0";
inline constexpr long long MAX_BYTES_DEFAULT = 99614720;  // 95 MiB
// The largest JSON answer of the service that is read (the records it sends
// are a few kilobytes); a larger one fails as not decodable.
inline constexpr size_t MAX_ANSWER_BYTES = 8 * 1024 * 1024;
// The whole of one exchange may take this many times its time-out for data:
// a JSON request (60 s: two minutes), an upload or a download (300 s: 30 minutes).
inline constexpr double JSON_DEADLINE_FACTOR = 2;
inline constexpr double TRANSFER_DEADLINE_FACTOR = 6;
// A formatted clip may be this many times the size of its raw clip, and at least
// DOWNLOAD_CAP_FLOOR bytes: a host that streams for ever cannot fill the disk.
inline constexpr unsigned long long DOWNLOAD_CAP_FACTOR = 10;
inline constexpr unsigned long long DOWNLOAD_CAP_FLOOR = 256ull << 20;  // 256 MiB
// How long a new clip is waited for while the service lays it out (30 minutes).
inline constexpr double PROCESSING_WAIT_SECONDS = 1800;
// A retry pass starts no new job after this many seconds, and waits for a clip it uploads
// no longer than its time left: older clips never hold a new one up for long.
inline constexpr double RETRY_PASS_SECONDS = 600;
// The most bytes one formatted clip of a raw clip of `raw_size` bytes may have: at least
// `floor`.
unsigned long long download_cap(unsigned long long raw_size,
                                unsigned long long floor = DOWNLOAD_CAP_FLOOR);

// The clip service's base URL: $VEXTREL_API when set (even when empty), else the built-in
// origin. Read once, on first use.
const std::string& DEFAULT_API();
// The built-in origin: a setting of the build (CMake's VEXTREL_DEFAULT_API), HTTPS by
// default.
std::string_view built_in_api();
// The rule of DEFAULT_API: `env_value` (the variable's value, null when unset) wins.
std::string choose_api(const char* env_value, std::string_view built_in);

using LogFn = std::function<void(const std::string&)>;
using SleepFn = std::function<void(double seconds)>;
using ClockFn = std::function<double()>;  // wall-clock seconds since the Unix epoch

void real_sleep(double seconds);
double wall_clock();

// A failed service request: the HTTP status and the answer's JSON object (an
// empty object when it had none). Also used locally: 401 "not linked", and 413
// when a clip is too large and cannot be shrunk.
class ApiError : public std::runtime_error {
 public:
  ApiError(long status, Json body);
  long status() const { return status_; }
  const Json& body() const { return body_; }
  // The body's "error" text, or "" when there is none.
  std::string error_value() const;

 private:
  long status_;
  Json body_;
};

// The system's own time-out (for example the processing wait running out).
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A re-encode for upload that failed or ran past its limit.
class ShrinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LibraryDirs {
  std::string raw;
  std::string formatted;
  std::string pending;
};

class JournalEntry;

// A new clip job whose raw clip is saved and whose journal entry this process
// holds (see `Vextrel::start_job`).
struct StartedJob {
  ClipJob job;
  std::shared_ptr<JournalEntry> entry;
};

struct SaveRawResult {
  std::string raw;
  double duration = 0;
  bool trimmed = false;
};

class Vextrel {
 public:
  struct Options {
    std::optional<std::string> api;     // default DEFAULT_API()
    std::shared_ptr<TokenStore> store;  // default: a TokenStore on the default file
    std::string root;                   // library root; "" means home + "Videos"
    LogFn log;                          // default: standard output
    std::string source = "obs";         // caller tag for User-Agent and uploads
    ClockFn clock;                      // default wall_clock: job stamps, the processing wait
    double transfer_timeout = 300;      // upload and download: connect and each wait for data
    // Check each downloaded clip with ffprobe (when it is installed) before it
    // counts as a clip.
    bool check_downloads = true;
    // The smallest download cap (see download_cap); tests make it small.
    unsigned long long download_cap_floor = DOWNLOAD_CAP_FLOOR;
  };

  Vextrel();
  explicit Vextrel(Options options);

  const std::string& api() const { return api_; }
  const std::string& root() const { return root_; }
  const std::string& source() const { return source_; }
  double clock() const { return clock_(); }
  TokenStore& store() const { return *store_; }
  const std::shared_ptr<TokenStore>& shared_store() const { return store_; }

  // The log sink may be replaced at any time and is safe to call from any thread.
  void set_log(LogFn log);
  void log(const std::string& line) const;

  // --- folders and credentials (library.cpp, vextrel.cpp) ---
  // Creates root/Vextrel/{raw,formatted,pending} and gives their paths.
  LibraryDirs dirs() const;
  std::optional<DeviceRecord> linked() const;
  void unlink() const;

  // --- the service interface (service.cpp, linking.cpp) ---
  Json me() const;  // AccountInfo (GET /api/addon/me)

  // device linking
  Json link_start(const std::string& name) const;  // DeviceAuthorization
  DeviceRecord link_wait(const Json& start, double timeout = 600, SleepFn sleep = {},
                         ClockFn clock = {}) const;
  // One poll of a link code: the approved code's DeviceRecord (not saved yet). Throws
  // ApiError while the service refuses (see classify_poll_refusal), DecodeError when the
  // answer is not a usable record, NetworkError.
  DeviceRecord link_poll(const Json& device_code) const;

  // upload, processing wait, download
  // A facecam rectangle goes with the clip as the query key "facecam" (facecam_text); the
  // clip jobs give one only to an account that offers the "facecam" layout (offers_layout).
  Json upload(const std::string& path, double duration, std::optional<long long> keep_last,
              const std::optional<std::string>& layout = std::nullopt,
              const std::optional<std::string>& style = std::nullopt,
              const std::optional<std::string>& font = std::nullopt,
              const std::optional<FacecamRect>& facecam = std::nullopt) const;
  // Asks for the clip's status every `every` seconds until it is final or `timeout` seconds
  // have passed; a timeout of 0 or less asks once. TimeoutError when it is not final.
  Json wait(const Json& clip_id, double timeout = PROCESSING_WAIT_SECONDS, double every = 5,
            SleepFn sleep = {}, ClockFn clock = {}) const;
  // Downloaded clips are read through with the ffprobe that belongs to `ffmpeg` (see
  // find_ffprobe) before they count.
  std::vector<std::string> download(const Json& status, const std::string& raw,
                                    const std::string& layout,
                                    const std::optional<std::string>& ffmpeg = std::nullopt) const;

  // Fetches one formatted clip into `part`, checks it and moves it to `final_path`.
  // A body longer than `max_bytes` is stopped there and fails as a network failure.
  void fetch_file(const std::string& url, const std::string& part, const std::string& final_path,
                  const std::optional<std::string>& ffmpeg = std::nullopt,
                  unsigned long long max_bytes = DOWNLOAD_CAP_FLOOR) const;

  // --- clip preparation: the raw clip (library.cpp), the shrink (ffmpeg.cpp) ---
  SaveRawResult save_raw(const std::string& src, int seconds, const std::string& scene = "",
                         const std::optional<std::string>& ffmpeg = std::nullopt,
                         std::optional<double> now = std::nullopt, bool move = false) const;
  std::string shrink_if_needed(const std::string& raw, long long max_bytes,
                               const std::optional<std::string>& ffmpeg = std::nullopt) const;

  // --- clip jobs and the pending queue (jobs.cpp) ---
  // A job is a ClipJob, its outcome a JobOutcome (jobs.h).
  // `facecam`: where the webcam shows on the canvas, kept in the job's record (an invalid
  // one is left out) and sent with the clip when the account offers the "facecam" layout.
  JobOutcome process(const std::string& src, int seconds, const std::string& scene = "",
                     const Json& prefs = Json(),
                     const std::optional<std::string>& ffmpeg = std::nullopt, SleepFn sleep = {},
                     bool move = false,
                     const std::optional<FacecamRect>& facecam = std::nullopt) const;
  // `process` in two steps: the raw clip saved and the job recorded in the
  // journal ("Vextrel: saved" is logged), then the job run to its outcome.
  // Until it is run, the job belongs to this process: no retry pass takes it.
  StartedJob start_job(const std::string& src, int seconds, const std::string& scene = "",
                       const Json& prefs = Json(),
                       const std::optional<std::string>& ffmpeg = std::nullopt, bool move = false,
                       const std::optional<FacecamRect>& facecam = std::nullopt) const;
  JobOutcome run_started(StartedJob started,
                         const std::optional<std::string>& ffmpeg = std::nullopt,
                         SleepFn sleep = {}) const;
  // Also takes over the jobs of processes that died while running them. A pass
  // that meets 401 or 403 keeps that job parked and stops: the others wait too.
  std::vector<JobOutcome> retry_pending(const std::optional<std::string>& ffmpeg = std::nullopt,
                                        SleepFn sleep = {}) const;
  std::string user_agent() const;

 private:
  // The test suites reach the steps below through this one class (tests/support).
  friend class VextrelTestAccess;

  // One JSON exchange with the service. Throws ApiError (error status, or 401
  // "not linked" without sending anything), NetworkError, or DecodeError.
  Json _req(const std::string& method, const std::string& path,
            const std::optional<Json>& body = std::nullopt, bool auth = true,
            double timeout = 60) const;

  // Writes the raw clip for `src` at `raw` (through its working name, see save_raw).
  SaveRawResult _fill_raw(const std::string& src, int seconds,
                          const std::optional<std::string>& ffmpeg, const std::string& raw,
                          bool move) const;

  // A job record run as a new job of its own (its entry is created here).
  JobOutcome _run_job(Json job, const std::optional<std::string>& ffmpeg, SleepFn sleep) const;
  // Parks a job that has no journal entry: its record written as the parked entry.
  std::string _park(ClipJob& job, const std::string& failure) const;
  // `wait_limit`: how long a clip uploaded here is waited for; in a retry pass, a clip that
  // was uploaded before is asked about once.
  JobOutcome _run_entry(ClipJob job, JournalEntry& entry, const std::optional<std::string>& ffmpeg,
                        SleepFn sleep, bool in_retry, bool* stop_pass = nullptr,
                        double wait_limit = PROCESSING_WAIT_SECONDS) const;
  // Counts the failure in the job and parks its entry: the parked record's path.
  std::string _park(ClipJob& job, const std::string& failure, JournalEntry& entry) const;
  // The job of an entry whose raw clip was not complete when its process died: the raw
  // clip finished from the replay, or nothing when that cannot be done now.
  std::optional<ClipJob> _resume_start(const Json& record, JournalEntry& entry,
                                       const std::optional<std::string>& ffmpeg) const;

  // The job a retry pass runs for a claimed record, or nothing when its raw clip cannot be
  // sent now (left for a later pass) or ever (dropped or set aside).
  std::optional<ClipJob> _pending_job(Json record, JournalEntry& entry,
                                      const std::string& raw_folder,
                                      const std::optional<std::string>& ffmpeg) const;

  std::string api_;
  std::shared_ptr<TokenStore> store_;
  std::string root_;
  std::string source_;
  ClockFn clock_;
  double transfer_timeout_;
  bool check_downloads_;
  unsigned long long download_cap_floor_;
  mutable std::mutex log_mutex_;
  LogFn log_;
};

}  // namespace vextrel
