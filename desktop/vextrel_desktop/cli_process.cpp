// --process FILE: saves the raw clip of FILE, runs the pending queue, then the
// clip job of FILE, and ends with one event named after the job's outcome.
#include <algorithm>
#include <filesystem>
#include <ostream>

#include "vextrel_client/clip_length.h"
#include "vextrel_desktop/cli.h"
#include "vextrel_desktop/ffmpeg_locator.h"
#include "vextrel_platform/path_text.h"

namespace fs = std::filesystem;

namespace vextrel::desktop {
namespace {

// Only the two progress lines a caller shows: the raw clip saved, the upload done.
bool shown(const std::string& line) {
  return line.rfind("Vextrel: saved", 0) == 0 || line.find("uploaded") != std::string::npos;
}

}  // namespace

int run_process(Vextrel& client, const CliArgs& args, const CliDeps& deps, std::ostream& out) {
  std::error_code ec;
  if (args.process_file.empty() || !fs::exists(utf8_path(args.process_file), ec)) {
    emit(out, "error", {{"error", "replay file not found"}});
    return 1;
  }
  if (!client.linked()) {
    emit(out, "error", {{"error", "not connected"}, {"relink", true}});
    return 1;
  }

  const int seconds = clamp_plugin_clip_seconds(args.seconds);
  Json prefs = Json::object();
  const std::pair<const char*, const std::optional<std::string>*> options[] = {
      {"layout", &args.layout}, {"style", &args.style}, {"font", &args.font}};
  for (const auto& [key, value] : options)
    if (*value && !(*value)->empty()) prefs[key] = **value;

  client.set_log([&out](const std::string& line) {
    if (shown(line)) emit(out, "log", {{"message", line}});
  });
  // The filter writes to `out`, which need not outlive this command.
  struct Silence {
    Vextrel& client;
    ~Silence() { client.set_log({}); }
  } silence{client};
  auto ffmpeg = [&deps]() -> std::optional<std::string> {
    return deps.ffmpeg ? deps.ffmpeg : bundled_ffmpeg();
  };

  // The new replay's raw clip is saved first, so that a long queue never
  // delays it; the job then waits for the retry pass, held by this process.
  Json outcome;
  try {
    StartedJob started = client.start_job(args.process_file, seconds, args.scene, prefs, ffmpeg(),
                                          false, args.facecam);
    try {
      client.retry_pending(ffmpeg(), deps.sleep);
    } catch (...) {
      // The queue waits for the next pass; the new clip goes ahead.
    }
    outcome = to_json(client.run_started(std::move(started), ffmpeg(), deps.sleep));
  } catch (const std::exception& e) {
    // No outcome: the raw clip could not be saved, or a parked job could not
    // be written down. The replay itself is untouched.
    emit(out, "error", {{"error", e.what()}});
    return 1;
  } catch (...) {
    emit(out, "error", {{"error", "the clip could not be processed"}});
    return 1;
  }

  const std::string status = outcome.value("status", std::string("error"));
  Json fields = Json::object();
  for (auto it = outcome.begin(); it != outcome.end(); ++it)
    if (it.key() != "status") fields[it.key()] = it.value();
  emit(out, status, fields);
  return status == "done" || status == "pending" ? 0 : 1;
}

}  // namespace vextrel::desktop
