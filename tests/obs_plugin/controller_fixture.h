// The controller with a stand-in Vextrel (tests/obs_plugin/stand_in), a real program that
// plays a recorded event stream for each command, as real child processes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream.h"
#include "support/temp_dir.h"
#include "vextrel_obs/controller.h"
#include "vextrel_obs/setup.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::obs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each command takes the steps of "<flag>.steps" in the scripts folder, plays
    // "<flag>.jsonl" (or nothing) and exits with "<flag>.rc" (or 0); see the stand-in.
    program_ = dir_ / PROGRAM_NAME;
    fs::copy_file(utf8_path(VEXTREL_OBS_STAND_IN), program_);
    fs::create_directories(dir_ / "scripts");
  }

  void play(const std::string& flag, const std::string& stream, int rc = 0) {
    fs::copy_file(stream_file(stream), dir_ / "scripts" / (flag + ".jsonl"),
                  fs::copy_options::overwrite_existing);
    testing::write_file(dir_ / "scripts" / (flag + ".rc"), std::to_string(rc));
  }
  // The stand-in's steps for `flag` before it plays its stream.
  void before(const std::string& flag, const std::string& steps) {
    testing::write_file(dir_ / "scripts" / (flag + ".steps"), steps);
  }

  ControllerOptions options(bool with_program = true) {
    ControllerOptions o;
    if (with_program) o.program = program_;
    o.program_problem = "The Vextrel program was not found.";
    o.settings_file = dir_ / "config" / "settings.json";
    o.work_dir = dir_ / "runs";
    o.poll = 10ms;
    o.notify = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      messages_.push_back(text);
      cv_.notify_all();
    };
    o.changed = [this] {
      std::lock_guard lock(mutex_);
      ++changes_;
      cv_.notify_all();
    };
    return o;
  }

  // Waits until `ready` holds (bounded), looking again at every change and
  // every 20 ms.
  bool wait_for(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (ready()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 20ms);
    }
  }
  bool wait_for_message(const std::string& prefix) {
    return wait_for([&] {
      std::lock_guard lock(mutex_);
      for (const auto& m : messages_)
        if (m.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::string calls() {
    return fs::exists(dir_ / "scripts" / "calls") ? testing::read_file(dir_ / "scripts" / "calls")
                                                  : "";
  }

  testing::TempDir dir_;
  fs::path program_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  int changes_ = 0;
};

}  // namespace vextrel::obs
