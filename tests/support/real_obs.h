// The real OBS Studio for tests: started on a given X display with a home folder of its own,
// each run's output in a log file, quit the way a user closes its window.
//
// OBS reaches out to the internet when it starts: a test that runs it first moves into a
// network namespace with only loopback up (enter_loopback_only_network).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/program.h"

namespace vextrel::desktop {
class OBSClient;
}

namespace vextrel::testing {

// global.ini for a first start: version 29.0.2 as OBS stores it in LastVersion, and FirstRun
// set so that OBS skips its wizard.
extern const char* const FIRST_RUN_GLOBAL_INI;

// Every test that runs OBS takes a turn through one lock file, since OBS sees (and some of
// our code looks for) every OBS on the computer. The turn lasts as long as this process.
bool take_machine_wide_obs_turn(std::chrono::milliseconds limit);

class ObsStudio {
 public:
  // OBS on `display`, with HOME=`home` (its settings in home/.config/obs-studio), no session
  // bus, and `env` on top. Run n logs to logs/obs-n.log. An XDG_CONFIG_HOME in `env` moves
  // its settings there, as Flatpak does for its OBS.
  ObsStudio(std::string display, std::filesystem::path home, std::filesystem::path logs,
            std::vector<std::string> env = {});
  ~ObsStudio();  // kills a run that is still going
  ObsStudio(const ObsStudio&) = delete;
  ObsStudio& operator=(const ObsStudio&) = delete;

  std::filesystem::path config_dir() const;  // XDG_CONFIG_HOME/obs-studio
  std::filesystem::path profile_ini() const;  // of the profile "Untitled"

  void start();
  bool running() { return program_ && program_->running(); }
  long pid() const { return program_ ? program_->pid() : -1; }
  // Whether OBS's main window showed within `limit` (false when OBS ended first).
  bool wait_for_main_window(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether OBS listens on `port` within `limit` (false when OBS ended first).
  bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Closes the main window as a user does (repeated while OBS may still be starting up) and
  // waits for the exit; true when OBS ended with status 0 within a minute.
  bool quit();

  // A first start on a fresh configuration, then a quit: OBS writes its settings, the
  // websocket server off. Throws std::runtime_error when a step fails.
  void first_run();
  // While OBS is closed: a canvas of `width` x `height` (output the same) and simple output
  // mode, with replays saved to `replays`. Nothing else of the profile changes.
  void use_canvas(const std::filesystem::path& replays, int width = 640, int height = 360);

  // Every run's output and the log files OBS keeps in its folder.
  std::string output() const;
  // The end of output(), for failure reports.
  std::string output_tail(std::size_t bytes = 8000) const;

 private:
  std::string display_;
  std::filesystem::path home_, logs_;
  std::vector<std::string> env_;
  std::filesystem::path config_home_;
  std::unique_ptr<Program> program_;
  int runs_ = 0;
};

// Puts a 640x360 colour source in the current scene: OBS's replay buffer records nothing
// while the scene has no video.
void add_colour_source(vextrel::desktop::OBSClient& obs);

// Width and height of a file's first video stream, by ffprobe; {0, 0} when it has none.
std::pair<int, int> video_size(const std::filesystem::path& file);

}  // namespace vextrel::testing
