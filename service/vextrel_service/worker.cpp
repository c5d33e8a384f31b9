#include "vextrel_service/worker.h"

#include <ctime>

#include "vextrel_service/secrets.h"
#include "vextrel_service/time_text.h"

namespace vextrel::service {

Worker::Worker(Store& store, const Formatter& formatter, const FontCatalog& fonts,
               std::filesystem::path clips_dir, Clock clock, LogSink log)
    : store_(store),
      formatter_(formatter),
      fonts_(fonts),
      clips_dir_(std::move(clips_dir)),
      clock_(std::move(clock)),
      log_(std::move(log)) {}

Worker::~Worker() {
  stop();
}

void Worker::start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void Worker::stop() {
  {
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
  return idle_changed_.wait_for(lock, limit, [this] { return idle_ && !work_; });
}

void Worker::run() {
  while (!stop_) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return work_ || stop_; });
      if (stop_) break;
      work_ = false;
    }
    bool failed = false;
    try {
      while (!stop_) {
        auto clip = store_.next_clip_to_process();
        if (!clip) break;
        process(*clip);
      }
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
    if (!work_ && !stop_) {
      idle_ = true;
      idle_changed_.notify_all();
    }
  }
}

void Worker::process(const Clip& clip) {
  store_.set_clip_status(clip.id, "processing", clock_());
  const auto folder = clips_dir_ / clip.id;
  const auto upload = folder / "upload.mp4";

  FormatJob job;
  job.input = upload;
  job.out_dir = folder;
  job.layout = clip.layout;
  job.style = clip.style;
  job.font = fonts_.find(clip.font);
  if (!job.font && !fonts_.fonts().empty()) job.font = fonts_.find(fonts_.default_family());
  job.keep_last = clip.keep_last;
  job.title = "@" + store_.account().login + " - " + local_minute(clip.created);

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
  store_.finish_clip(clip.id, result.status, result.error, outputs, clock_());
  // The upload is kept when something went wrong, so a person can look at it.
  if (result.status == "done") std::filesystem::remove(upload, ec);
  log_("clip " + clip.id + " " + result.status +
       (result.status == "done" ? " (" + std::to_string(outputs.size()) + " clips)"
                                : ": " + result.error));
}

}  // namespace vextrel::service
