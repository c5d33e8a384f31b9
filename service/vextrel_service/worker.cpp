/*
 * Runs one background thread that takes clips from the store, formats each under its encode lock
 * and writes the outcome back. `run()` sleeps on `wake_` until there is work, a stop, a due sweep
 * or a lock to try again; `process_queue()` then picks clips and hands them one at a time to
 * `process()`. `work_` and `idle_` are guarded by `mutex_` and together answer `wait_idle()`,
 * while `stop_` is atomic because it is also read without the mutex, even in the middle of a
 * formatting job.
 */
#include "vextrel_service/worker.h"

#include <ctime>
#include <memory>
#include <optional>

#include "vextrel_service/secrets.h"
#include "vextrel_service/time_text.h"

namespace vextrel::service {

Worker::Worker(Store& store, const Formatter& formatter, const FontCatalog& fonts,
               std::filesystem::path clips_dir, Clock clock, LogSink log, double keep_days)
    : store_(store),
      formatter_(formatter),
      fonts_(fonts),
      clips_dir_(std::move(clips_dir)),
      clock_(std::move(clock)),
      log_(std::move(log)),
      keep_days_(keep_days) {}

Worker::~Worker() {
  stop();
}

void Worker::start() {
  // Assigning over a joinable `std::thread` would end the process, so a second start does nothing.
  // After `stop()` has joined, the worker can be started again.
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void Worker::stop() {
  {
    // The mutex is needed although `stop_` is atomic: without it the thread could test its wait
    // condition, miss the change and fall asleep after the notification.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Worker::notify() {
  {
    std::lock_guard lock(mutex_);
    work_ = true;
    idle_ = false;
  }
  wake_.notify_all();
}

bool Worker::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Both flags count: after a failed sweep `idle_` can still be true from before while `work_`
  // already asks for another pass.
  return idle_changed_.wait_for(lock, limit, [this] { return idle_ && !work_; });
}

bool Worker::process_queue() {
  for (;;) {
    if (stop_) return false;
    bool locked = false;
    std::optional<Clip> next;
    std::unique_ptr<EncodeLock> lock;
    // The list is read afresh for each clip taken, and a locked clip is passed over, so it does
    // not hold up those behind it.
    for (const auto& clip : store_.clips_to_process()) {
      auto attempt = std::make_unique<EncodeLock>(clips_dir_ / clip.id);
      if (attempt->taken()) {
        next = clip;
        lock = std::move(attempt);
        break;
      }
      locked = true;
      // `insert` reports true only for a new id, so the retry every second logs the wait once.
      if (told_locked_.insert(clip.id).second)
        log_("clip " + clip.id + " waits: an FFmpeg run from an earlier start still works on it");
    }
    if (!next) return locked;
    told_locked_.erase(next->id);
    process(*next, lock->fd());
  }
}

void Worker::run() {
  using Steady = std::chrono::steady_clock;
  constexpr auto SWEEP_EVERY = std::chrono::hours(1);
  constexpr auto LOCK_RETRY = std::chrono::seconds(1);
  // The service sweeps once before it starts; this thread then every hour.
  auto next_sweep = Steady::now() + SWEEP_EVERY;
  bool waiting_for_lock = false;
  while (!stop_) {
    {
      std::unique_lock lock(mutex_);
      const auto until =
          waiting_for_lock ? std::min(next_sweep, Steady::now() + LOCK_RETRY) : next_sweep;
      wake_.wait_until(lock, until, [this] { return work_ || stop_.load(); });
      if (stop_) break;
      work_ = false;
    }
    bool failed = false;
    try {
      if (Steady::now() >= next_sweep) {
        remove_old_clips(store_, clips_dir_, clock_(), keep_days_, log_);
        next_sweep = Steady::now() + SWEEP_EVERY;
      }
      waiting_for_lock = process_queue();
    } catch (const std::exception& e) {
      log_(std::string("worker: ") + e.what());
      failed = true;
    }
    std::unique_lock lock(mutex_);
    if (failed) {
      // The database failed under us; try again a little later.
      wake_.wait_for(lock, std::chrono::seconds(5), [this] { return stop_.load(); });
      work_ = true;
      continue;
    }
    // A `notify()` during the pass has set `work_` again; the thread then goes round once more
    // instead of reporting idle.
    if (!work_ && !stop_ && !waiting_for_lock) {
      idle_ = true;
      idle_changed_.notify_all();
    }
  }
}

void Worker::process(const Clip& clip, int lock_fd) {
  store_.set_clip_status(clip.id, "processing", clock_());
  const auto folder = clips_dir_ / clip.id;
  const auto upload = folder / "upload.mp4";
  // Whatever an interrupted run left is made again from the start.
  clear_work_files(folder);

  FormatJob job;
  job.input = upload;
  job.out_dir = folder;
  job.layout = clip.layout;
  job.style = clip.style;
  job.font = fonts_.find(clip.font);
  if (!job.font && !fonts_.fonts().empty()) job.font = fonts_.find(fonts_.default_family());
  job.keep_last = clip.keep_last;
  job.facecam = parse_facecam(clip.facecam);
  job.title = "@" + store_.account().login + " - " + local_minute(clip.created);
  job.lock_fd = lock_fd;

  FormatResult result;
  std::error_code ec;
  if (!std::filesystem::exists(upload, ec)) {
    result.status = "failed";
    result.error = "the uploaded file is missing on the clip service";
  } else {
    result = formatter_.format(job, &stop_);
  }
  if (result.interrupted) {
    log_("clip " + clip.id + " interrupted; it is formatted again after the next start");
    // Without `finish_clip` the status stays "processing".
    return;
  }

  std::vector<ClipOutput> outputs;
  int position = 0;
  for (const auto& part : result.parts) {
    ClipOutput out;
    out.position = ++position;
    out.title = part.title;
    out.duration = part.duration;
    out.token = random_token(32);
    out.file = part.file.filename().string();
    outputs.push_back(std::move(out));
  }
  // Stored before the upload is deleted: if this throws, the upload is still there for the next
  // attempt.
  store_.finish_clip(clip.id, result.status, result.error, outputs, clock_());
  // The upload is kept when something went wrong, so a person can look at it.
  if (result.status == "done") std::filesystem::remove(upload, ec);
  // Finished clips are never formatted again; their lock is not needed.
  std::filesystem::remove(folder / ENCODE_LOCK_FILE, ec);
  log_("clip " + clip.id + " " + result.status +
       (result.status == "done" ? " (" + std::to_string(outputs.size()) + " clips)"
                                : ": " + result.error));
}

}  // namespace vextrel::service
