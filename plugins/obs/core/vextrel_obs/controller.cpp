/*
 * Runs each Vextrel command on a thread of its own and folds the events it prints into the panel
 * state. A public call checks that the program is there and hands a job to start(); the job goes
 * through run(), which parses each line and passes the valid events back. Jobs change state_ under
 * mutex_ and release it before they call a hook, so that the hook can read the state. Once
 * shutdown() has set stop_, start() takes no more work; running queries are killed, while clip
 * jobs are detached and live on.
 */
#include "vextrel_obs/controller.h"

#include <system_error>

namespace vextrel::obs {

// Needs no lock, as no task thread exists yet. options_ does not change after this, which is why
// the threads read it without mutex_.
Controller::Controller(ControllerOptions options) : options_(std::move(options)) {
  settings_ = load_settings(options_.settings_file);
  if (!options_.program) {
    state_.account = Account::no_program;
    state_.problem = options_.program_problem;
  }
}

Controller::~Controller() {
  shutdown();
}

PanelState Controller::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

PluginSettings Controller::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// The lock covers only the copy in memory, so a slow disk does not hold up state() or the jobs.
// When saving fails, the new settings still apply to later commands.
void Controller::set_settings(const PluginSettings& settings) {
  PluginSettings copy = settings;
  copy.seconds = clamp_length(copy.seconds);
  {
    std::lock_guard lock(mutex_);
    settings_ = copy;
  }
  try {
    save_settings(options_.settings_file, copy);
  } catch (const std::exception& e) {
    notify(std::string("The settings could not be saved: ") + e.what());
  }
}

// Callers have released mutex_ by now. It is not recursive, so a hook that calls state() under it
// would deadlock.
void Controller::changed() {
  if (options_.changed) options_.changed();
}

void Controller::notify(const std::string& text) {
  if (options_.notify) options_.notify(text);
}

void Controller::log(const std::string& text) {
  if (options_.log) options_.log(text);
}

// Tests stop_ under the same lock that guards tasks_: a task is either in the list before
// shutdown() takes it, or is not started at all.
template <class F>
void Controller::start(F&& work) {
  std::lock_guard lock(mutex_);
  if (stop_.load()) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // `done` is the last thing a task sets, so this join is short. Joining an unfinished task here
    // could deadlock, since its work may be waiting for mutex_.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([this, done, work = std::forward<F>(work)]() mutable {
                      // An exception that left the thread function would end the whole process,
                      // OBS included.
                      try {
                        work();
                      } catch (const std::exception& e) {
                        log(std::string("unexpected failure: ") + e.what());
                      } catch (...) {
                        log("unexpected failure");
                      }
                      done->store(true);
                    }),
                    done});
}

bool Controller::have_program() {
  if (options_.program) return true;
  notify(options_.program_problem);
  return false;
}

// Blocks the calling task until the child ends or is let go. Expects the command's flag at
// argv[1], where both command builders put it, to name the command in the log.
RunEnd Controller::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                       bool detach_on_stop, const std::function<bool()>& stop,
                       const std::function<void(const Event&)>& on_event) {
  RunOptions run_options;
  run_options.limit = limit;
  run_options.poll = options_.poll;
  run_options.detach_on_stop = detach_on_stop;
  RunEnd end = run_child(argv, options_.work_dir, run_options, stop, [&](const std::string& line) {
    Event event = parse_event(line);
    if (!event.valid()) {
      if (!line.empty()) log("not an event from Vextrel " + argv.at(1) + ": " + line);
      return;
    }
    on_event(event);
  });
  if (end.how == RunEnd::How::not_started) log("could not start Vextrel: " + end.error);
  if (!end.errors_text.empty()) log("Vextrel " + argv.at(1) + " wrote: " + end.errors_text);
  return end;
}

namespace {

// Why a query ended without its event.
std::string ended_text(const RunEnd& end, std::chrono::milliseconds limit) {
  switch (end.how) {
    case RunEnd::How::not_started:
      return "Vextrel could not be started: " + end.error;
    // The cast drops fractions: the default 60000 ms reads "60 s", and 1500 ms would read "1 s".
    case RunEnd::How::timed_out:
      return "Vextrel gave no answer within " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
    case RunEnd::How::stopped:
    case RunEnd::How::detached:
      return "stopped";
    case RunEnd::How::exited:
      break;
  }
  return "Vextrel ended without an answer (exit status " +
         std::to_string(end.exit_status.value_or(-1)) + ")";
}

}  // namespace

void Controller::run_status() {
  auto argv = query_command(*options_.program, "--status", settings());
  bool answered = false;
  RunEnd end = run(
      argv, options_.limits.status, false, [this] { return stop_.load(); },
      [&](const Event& event) {
        if (event.name != "status") return;
        answered = true;
        std::lock_guard lock(mutex_);
        apply_status(state_, event);
      });
  // A query is stopped only when the plugin shuts down, which is no problem to report about the
  // account.
  if (!answered && end.how != RunEnd::How::stopped) {
    std::lock_guard lock(mutex_);
    finish_status_without_event(state_, ended_text(end, options_.limits.status));
  }
  changed();
}

void Controller::run_recent() {
  auto argv = query_command(*options_.program, "--recent", settings());
  run(
      argv, options_.limits.recent, false, [this] { return stop_.load(); },
      [&](const Event& event) {
        std::lock_guard lock(mutex_);
        apply_recent(state_, event);
      });
  changed();
}

void Controller::refresh() {
  if (!have_program()) return changed();
  // The exchange tests and sets in one step, so of two calls at once one starts and the other is
  // dropped.
  if (status_running_.exchange(true)) return;
  start([this] {
    run_status();
    run_recent();
    status_running_.store(false);
  });
}

void Controller::refresh_recent() {
  if (!options_.program) return;
  start([this] { run_recent(); });
}

void Controller::link() {
  if (!have_program()) return changed();
  if (link_running_.exchange(true)) return;
  // Clears a cancel left from an earlier link, which would otherwise stop this one at its first
  // poll.
  link_stop_.store(false);
  {
    std::lock_guard lock(mutex_);
    state_.linking = true;
    state_.link_code.clear();
    state_.link_url.clear();
    state_.link_error.clear();
  }
  changed();
  start([this] {
    auto argv = query_command(*options_.program, "--link", settings());
    bool ended = false;
    RunEnd end = run(
        argv, options_.limits.link, false, [this] { return stop_.load() || link_stop_.load(); },
        [&](const Event& event) {
          {
            std::lock_guard lock(mutex_);
            apply_link(state_, event);
            // Sticky: later events do not undo it. Without either event the state is closed by
            // finish_link_without_event() below.
            ended = ended || event.name == "linked" || event.name == "error";
          }
          if (event.name == "linked")
            notify("This computer is linked as " + event.text("login") + ".");
          changed();
        });
    if (!ended) {
      std::lock_guard lock(mutex_);
      finish_link_without_event(state_, end.how == RunEnd::How::stopped
                                            ? "linking was cancelled"
                                            : ended_text(end, options_.limits.link));
    }
    // Released before the follow-up queries, so that the user can link again without waiting for
    // them.
    link_running_.store(false);
    changed();
    if (!stop_.load()) {
      run_status();
      run_recent();
    }
  });
}

void Controller::cancel_link() {
  // Only raises a flag, which the running link reads at its next poll, by default within about 100
  // ms; its own thread then records the cancellation.
  link_stop_.store(true);
}

void Controller::unlink() {
  if (!have_program()) return changed();
  start([this] {
    auto argv = query_command(*options_.program, "--unlink", settings());
    run(
        argv, options_.limits.unlink, false, [this] { return stop_.load(); },
        [&](const Event& event) {
          std::lock_guard lock(mutex_);
          apply_unlink(state_, event);
        });
    changed();
    if (!stop_.load()) run_status();
  });
}

void Controller::clip(const std::string& replay, const std::string& scene,
                      const std::optional<FacecamRect>& facecam) {
  if (!have_program()) {
    {
      std::lock_guard lock(mutex_);
      state_.last_clip = options_.program_problem;
    }
    return changed();
  }
  if (replay.empty()) {
    notify("OBS saved a replay but did not say where.");
    return;
  }
  notify("Replay saved. Making your Short…");
  // Captures copies, because the caller's strings may be gone before the thread reads them.
  start([this, replay, scene, facecam] {
    running_clips_.fetch_add(1);
    auto argv = process_command(*options_.program, settings(), replay, scene, facecam);
    ClipReader reader;
    // The `true` makes a stop detach the child instead of killing it, so closing OBS does not lose
    // the clip.
    RunEnd end = run(
        argv, options_.limits.process, true, [this] { return stop_.load(); },
        [&](const Event& event) {
          std::string progress = reader.add(event);
          if (!progress.empty()) notify(progress);
        });
    running_clips_.fetch_sub(1);
    // The job has not ended, so there is no outcome to show; state_.last_clip keeps its earlier
    // text.
    if (end.how == RunEnd::How::detached) {
      log("OBS is closing; the clip job for " + replay + " goes on by itself");
      return;
    }
    std::string stopped;
    // With the default limit of two hours the text says "120 minutes". For a normal exit `stopped`
    // stays empty, and the outcome and exit status speak for themselves.
    if (end.how == RunEnd::How::timed_out)
      stopped =
          "was stopped after " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::minutes>(options_.limits.process).count()) +
          " minutes without a result";
    else if (end.how == RunEnd::How::not_started)
      stopped = "could not be started: " + end.error;
    std::string text = outcome_text(reader.outcome(), end.exit_status, stopped);
    {
      std::lock_guard lock(mutex_);
      state_.last_clip = text;
      state_.last_clip_path =
          reader.outcome().formatted.empty() ? "" : reader.outcome().formatted.front();
      // Account and login change under one lock, so no reader sees a login beside an unlinked
      // account.
      if (reader.outcome().relink) {
        state_.account = Account::not_linked;
        state_.login.clear();
      }
    }
    notify(text);
    changed();
    if (reader.outcome().status == "done" && !stop_.load()) run_recent();
  });
}

// Sets stop_ before taking the list, so nothing can be added after the swap. The joins run without
// mutex_, which the tasks still need to finish. A second call, as from the destructor, finds an
// empty list.
void Controller::shutdown() {
  stop_.store(true);
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks)
    if (task.thread.joinable()) task.thread.join();
}

}  // namespace vextrel::obs
