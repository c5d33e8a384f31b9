// The plugin's work without any user interface: it runs Vextrel's headless
// commands on threads of their own, keeps the state that the dialog shows and
// tells the user how each clip job went. Every callback may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vextrel_obs/child.h"
#include "vextrel_obs/setup.h"
#include "vextrel_obs/state.h"

namespace vextrel::obs {

// How long each command may run before the plugin ends it. A clip job may wait
// up to 30 minutes for the service, after a retry pass over parked clips.
struct Limits {
  std::chrono::milliseconds status{std::chrono::seconds(60)};
  std::chrono::milliseconds recent{std::chrono::seconds(30)};
  std::chrono::milliseconds unlink{std::chrono::seconds(30)};
  std::chrono::milliseconds link{std::chrono::minutes(30)};
  std::chrono::milliseconds process{std::chrono::hours(2)};
};

struct ControllerOptions {
  std::optional<std::filesystem::path> program;  // Vextrel; nothing when not found
  std::string program_problem;                   // what to say when it was not found
  std::filesystem::path settings_file;
  std::filesystem::path work_dir;  // the children's output files
  Limits limits;
  std::chrono::milliseconds poll{100};
  std::function<void()> changed;                   // the state changed
  std::function<void(const std::string&)> notify;  // a message for the user (not logged here)
  std::function<void(const std::string&)> log;     // a line for OBS's log
};

class Controller {
 public:
  explicit Controller(ControllerOptions options);
  ~Controller();  // shutdown()
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  PanelState state() const;
  PluginSettings settings() const;
  // Keeps and saves the settings; a failed save is told to the user.
  void set_settings(const PluginSettings& settings);

  // --status, then --recent.
  void refresh();
  void refresh_recent();
  // --link; nothing happens while a link runs already.
  void link();
  void cancel_link();
  // --unlink, then --status.
  void unlink();
  // --process for a replay that OBS saved; `facecam`: where the webcam showed when it was
  // saved (see process_command).
  void clip(const std::string& replay, const std::string& scene,
            const std::optional<FacecamRect>& facecam = std::nullopt);
  int running_clips() const { return running_clips_.load(); }

  // Ends every query and waits for their threads; clip jobs are left running on
  // their own. Nothing starts afterwards.
  void shutdown();

 private:
  template <class F>
  void start(F&& work);
  bool have_program();
  RunEnd run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
             bool detach_on_stop, const std::function<bool()>& stop,
             const std::function<void(const Event&)>& on_event);
  void run_status();
  void run_recent();
  void changed();
  void notify(const std::string& text);
  void log(const std::string& text);

  ControllerOptions options_;
  mutable std::mutex mutex_;  // state_, settings_, tasks_
  PanelState state_;
  PluginSettings settings_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> link_stop_{false};
  std::atomic<bool> status_running_{false};
  std::atomic<bool> link_running_{false};
  std::atomic<int> running_clips_{0};
};

}  // namespace vextrel::obs
