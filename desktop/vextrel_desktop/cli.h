// The headless command interface: one command per process, one JSON event per
// line on standard output, the outcome in the exit status.
#pragma once

#include <array>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vextrel_client/facecam_rect.h"
#include "vextrel_client/json_out.h"
#include "vextrel_client/vextrel.h"

namespace vextrel::desktop {

inline constexpr std::array<const char*, 5> CLI_FLAGS = {"--status", "--link", "--process",
                                                         "--recent", "--unlink"};

using OpenUrlFn = std::function<void(const std::string& url)>;

// The parsed command line.
struct CliArgs {
  std::string command;  // one of CLI_FLAGS
  std::string process_file;
  int seconds = 60;
  std::optional<std::string> layout, style, font;
  std::string scene = "obs";
  std::optional<std::string> save_dir;
  bool no_browser = false;
  // --facecam X,Y,W,H (parse_facecam): where the webcam shows on the canvas; --process
  // keeps it in the job and sends it to an account that offers the facecam layout.
  std::optional<FacecamRect> facecam;
};

// Everything a command may have handed in; absent members take their defaults.
struct CliDeps {
  std::shared_ptr<Vextrel> client;    // default: a client for --save-dir, source "obs", silent log
  OpenUrlFn open_url;                 // default: the system's browser opener
  std::optional<std::string> ffmpeg;  // default: found anew at each use
  std::ostream* out = nullptr;        // default: standard output
  SleepFn sleep;                      // default: the real sleep (linking)
  ClockFn clock;                      // default: the system clock (linking)
};

// Writes one event line: {"event": name, ...fields} and flushes.
void emit(std::ostream& out, const std::string& event, const Json& fields = Json::object());

// The newest (at most n) ".mp4" files of the formatted folder.
Json recent(const Vextrel& client, size_t n = 10);

// Parses argv; on a usage error writes the usage message to standard error and
// gives nothing.
std::optional<CliArgs> parse_args(const std::vector<std::string>& argv);

// Parses the arguments and runs one command; gives the exit status.
int run(const std::vector<std::string>& argv, CliDeps deps = {});

namespace cli {
// The headless process entry: attaches standard output, then run().
int main(const std::vector<std::string>& argv);
}  // namespace cli

// The two long-running commands, each in a module of its own.
int run_link(Vextrel& client, const CliArgs& args, const CliDeps& deps, std::ostream& out);
int run_process(Vextrel& client, const CliArgs& args, const CliDeps& deps, std::ostream& out);

}  // namespace vextrel::desktop
