// vextrel-service: the self-hosted clip service.
//
//   vextrel-service [serve] [--host H] [--port P] [--data DIR] [--log FILE] [...]
//   vextrel-service approve CODE [--data DIR]
#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "vextrel_platform/path_text.h"
#include "vextrel_platform/program.h"
#include "vextrel_platform/stop_request.h"
#include "vextrel_client/packaged.h"
#include "vextrel_service/device_flow.h"
#include "vextrel_service/obs_frames.h"
#include "vextrel_service/run_pacing.h"
#include "vextrel_service/service.h"
#include "vextrel_service/store.h"

namespace {

using namespace vextrel;
using namespace vextrel::service;

// The class of the service's hidden window on Windows (the installer looks for it).
constexpr const char* SERVICE_WINDOW_CLASS = "VextrelServiceWindow";

// Sends standard output and standard error into `file`, emptied first, for the rest of the
// program: the only output a program started without a console (vextrel-servicew) has.
void log_to(const std::filesystem::path& file) {
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  static std::ofstream log;
  log.open(file, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!log) throw std::runtime_error("cannot write the log file " + path_utf8(file));
  std::cout.rdbuf(log.rdbuf());
  std::cerr.rdbuf(log.rdbuf());
}

int serve(ServiceOptions options, bool obs_pacing) {
  // Made before the service starts its threads; the main thread waits for the request. Its
  // window is how an installer, or the end of the session, asks a service without a console
  // to stop.
  StopRequests stop_requests(SERVICE_WINDOW_CLASS);
  if (obs_pacing) {
    auto obs = std::make_shared<ObsFrameReader>();
    options.formatter.pacing = std::make_shared<RunPacing>([obs] { return obs->read(); });
    options.formatter.pacing->start();
  }

  Service service(std::move(options));
  service.start();
  std::cout << "listening on " << service.url() << std::endl;
  std::cerr << "devices: " << service.url() << "/device  clip settings: " << service.url()
            << "/addons" << std::endl;
  if (service.fonts().fonts().empty())
    std::cerr << "warning: no fonts found; the title style cannot be drawn" << std::endl;

  stop_requests.wait();
  std::cerr << "stopping" << std::endl;
  service.stop();
  return 0;
}

int approve(const std::filesystem::path& data_dir, const std::string& code) {
  const auto db = database_path(data_dir);
  if (!std::filesystem::exists(db)) {
    std::cerr << "vextrel-service: no service data in " << path_utf8(data_dir)
              << " (start the service with --data first)" << std::endl;
    return 1;
  }
  Store store(db);
  DeviceFlow flow(store, system_clock_seconds);
  auto waiting = flow.pending(code);
  switch (flow.approve(code)) {
    case Decision::done:
      std::cout << "approved " << display_user_code(waiting ? waiting->user_code : code) << " for "
                << (waiting ? waiting->name : std::string("the device")) << std::endl;
      return 0;
    case Decision::expired:
      std::cerr << "vextrel-service: the code " << code << " has expired" << std::endl;
      return 1;
    case Decision::decided:
      std::cerr << "vextrel-service: the code " << code << " was already approved, denied or used"
                << std::endl;
      return 1;
    case Decision::unknown:
      break;
  }
  std::cerr << "vextrel-service: no device is waiting with the code " << code << std::endl;
  return 1;
}

// The service's own options: where it listens, its data, the account and its limits.
void add_service_options(CLI::App& app, ServiceOptions& options, std::string& data_dir) {
  app.add_option("--host", options.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port to listen on; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--data", data_dir, "Folder for the database and the clip files")
      ->capture_default_str();
  app.add_option("--public-url", options.public_url,
                 "Base URL of the service as clients reach it (behind a proxy)");
  app.add_option("--login", options.login, "The account's login (default: your user name)");
  app.add_option("--max-bytes", options.max_bytes, "Largest upload in bytes")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--monthly-limit", options.monthly_limit, "Clips per calendar month")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--keep-days", options.keep_days,
                 "Days a finished clip's files are kept; 0 keeps them for ever")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--max-connections", options.limits.max_connections,
                 "Connections served at the same time; more are answered 503")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024));
}

// The FFmpeg tools and how they run.
void add_ffmpeg_options(CLI::App& app, FormatterSettings& formatter) {
  // Installed with the FFmpeg tools beside it (the Windows layout), the service takes those;
  // else the ones on the search path.
  if (auto resources = packaged_resource_dir()) {
    if (auto tool = packaged_tool(*resources, "ffmpeg")) formatter.ffmpeg = *tool;
    if (auto tool = packaged_tool(*resources, "ffprobe")) formatter.ffprobe = *tool;
  }
  app.add_option("--ffmpeg", formatter.ffmpeg, "The ffmpeg program")->capture_default_str();
  app.add_option("--ffprobe", formatter.ffprobe, "The ffprobe program")->capture_default_str();
  app.add_option("--x264-preset", formatter.preset, "The x264 encoder preset")
      ->capture_default_str();
  app.add_option("--ffmpeg-threads", formatter.threads,
                 "Threads for each FFmpeg run; 0 lets FFmpeg choose")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--ffmpeg-timeout", formatter.timeout,
                 "Seconds allowed for each FFmpeg encode: of processor time at low priority, "
                 "of wall-clock time at normal priority")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--parallel-runs", formatter.parallel_runs,
                 "Encodes of one clip's picture at the same time; 0: one per processor the "
                 "service may use")
      ->capture_default_str()
      ->check(CLI::Range(0, 64));
  app.add_option("--ffmpeg-wall-timeout", formatter.low_priority_wall_timeout,
                 "Seconds of wall-clock time allowed for each FFmpeg encode at low priority")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "The Vextrel clip service: links devices and turns uploaded clips into vertical "
      "clips."};
  ServiceOptions options;
  std::string data_dir = path_utf8(default_data_dir());
  std::string code;

  add_service_options(app, options, data_dir);
  add_ffmpeg_options(app, options.formatter);
  std::string log_file;
  app.add_option("--log", log_file,
                 "Write the output into this file (emptied at start) instead of the console");
  bool normal_priority = false;
  app.add_flag("--normal-priority", normal_priority,
               "Run FFmpeg at normal priority (for a machine that does nothing else)");
  std::string obs_pacing = "on";
  app.add_option("--obs-pacing", obs_pacing,
                 "Pause the encodes while OBS Studio on this computer is short of time")
      ->capture_default_str()
      ->check(CLI::IsMember({"on", "off"}));

  // Set before the subcommands are added, which take it over: the options
  // above may follow a subcommand ("approve CODE --data DIR").
  app.fallthrough();
  app.add_subcommand("serve", "Run the service (the default)");
  CLI::App* approve_cmd =
      app.add_subcommand("approve", "Approve the code that a device shows, without the web page");
  approve_cmd->add_option("code", code, "The code, for example BCDF-GHJK")->required();
  app.require_subcommand(0, 1);

  // UTF-8 arguments on every system; CLI11 takes them last first.
  std::vector<std::string> arguments = program_arguments(argc, argv);
  std::reverse(arguments.begin(), arguments.end());
  try {
    app.parse(std::move(arguments));
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  options.data_dir = utf8_path(data_dir);
  options.formatter.low_priority = !normal_priority;

  try {
    if (!log_file.empty()) log_to(utf8_path(log_file));
    if (approve_cmd->parsed()) return approve(options.data_dir, code);
    return serve(std::move(options), obs_pacing == "on");
  } catch (const std::exception& e) {
    std::cerr << "vextrel-service: " << e.what() << std::endl;
    return 1;
  }
}
