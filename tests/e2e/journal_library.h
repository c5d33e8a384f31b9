// A library root of a test's own, with its device record, and runs of journal_client (the
// client library as a program: see support/journal_client) on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/monitored_process.h"
#include "support/temp_dir.h"
#include "vextrel_client/json_out.h"

namespace vextrel::testing {

// LD_PRELOAD for a runner: a shim, behind the sanitizer's runtime when the runner is
// sanitized.
inline std::string preload(const std::string& shim) {
  const std::string asan = VEXTREL_ASAN_RUNTIME;
  return "LD_PRELOAD=" + (asan.empty() ? "" : asan + ":") + shim;
}
// The shim that makes flock() fail.
inline std::string no_flock_preload() {
  return preload(VEXTREL_NO_FLOCK_SHIM);
}

struct Ran {
  int status = -1;
  std::vector<Json> outcomes;
  std::string err;
};

inline std::vector<Json> outcomes_of(const MonitoredProcess::Lines& lines) {
  std::vector<Json> outcomes;
  for (const auto& line : lines) {
    Json j = parse_json_or_discarded(line);
    if (j.is_object()) outcomes.push_back(j);
  }
  return outcomes;
}

// A library root, its device record and a replay, and journal_client runs on them.
class Library {
 public:
  explicit Library(std::string api) : api_(std::move(api)) {
    testing::write_file(dir_ / "device.json", R"({"device_token": "tok-1", "login": "tester"})");
    for (const char* sub : {"raw", "formatted", "pending"})
      std::filesystem::create_directories(dir_ / "root" / "Vextrel" / sub);
  }
  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path folder(const std::string& sub) const {
    return dir_ / "root" / "Vextrel" / sub;
  }
  const TempDir& dir() const { return dir_; }

  std::vector<std::string> argv(const std::vector<std::string>& command) const {
    std::vector<std::string> a{VEXTREL_JOURNAL_CLIENT, api_, root().string(),
                               (dir_ / "device.json").string()};
    a.insert(a.end(), command.begin(), command.end());
    return a;
  }
  std::unique_ptr<MonitoredProcess> start(const std::vector<std::string>& command,
                                          bool no_flock) const {
    std::vector<std::string> env;
    if (no_flock) env.push_back(no_flock_preload());
    return std::make_unique<MonitoredProcess>(argv(command),
                                              MonitoredProcess::Options{.env = env, .cwd = ""});
  }
  static Ran finish(MonitoredProcess& p) {
    Ran r;
    r.status = p.wait(std::chrono::seconds(120)).value_or(-1);
    r.outcomes = outcomes_of(p.lines());
    r.err = p.err();
    return r;
  }
  Ran run(const std::vector<std::string>& command, bool no_flock) const {
    auto p = start(command, no_flock);
    return finish(*p);
  }

  // A parked job: its raw clip of `size` bytes and its record. Gives the raw clip's path.
  std::filesystem::path park(const std::string& name, std::size_t size) const {
    const std::filesystem::path raw = folder("raw") / name;
    testing::write_file(raw, std::string(size, 'r'));
    Json job = {{"raw", raw.string()}, {"duration", 30.0},
                {"keep_last", 30},     {"prefs", Json::object()},
                {"created", 1.5},      {"error", "HTTP 503: {}"},
                {"tries", 1}};
    testing::write_file(folder("pending") / (name + ".json"), dump_line(job));
    return raw;
  }

 private:
  TempDir dir_;
  std::string api_;
};

}  // namespace vextrel::testing
