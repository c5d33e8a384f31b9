// Runs the Meld Studio stand-in (real Qt WebChannel over WebSocket) for a test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/monitored_process.h"

namespace vextrel::testing {

#ifdef VEXTREL_MELD_STAND_IN
inline constexpr const char* MELD_STAND_IN_PROGRAM = VEXTREL_MELD_STAND_IN;
#else
inline constexpr const char* MELD_STAND_IN_PROGRAM = nullptr;
#endif

// Tests that need the stand-in skip when it was not built (no Qt WebChannel).
#define REQUIRE_MELD_STAND_IN()                                                    \
  do {                                                                             \
    if (!::vextrel::testing::MELD_STAND_IN_PROGRAM)                                \
      GTEST_SKIP() << "the Meld stand-in was not built (Qt WebChannel not found)"; \
  } while (0)

class MeldStandIn {
 public:
  // `clips_dir` empty: commands are answered but no clip is written.
  // `extra`: more options ("--basic", "--object", "other", ...).
  explicit MeldStandIn(const std::string& clips_dir = "", std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {MELD_STAND_IN_PROGRAM};
    if (!clips_dir.empty()) argv.insert(argv.end(), {"--clips-dir", clips_dir});
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<MonitoredProcess>(argv);
    // Making the sample clip runs FFmpeg first; allow for a slow machine.
    auto line = process_->wait_for_prefix("listening ", std::chrono::seconds(60));
    if (!line) {
      throw std::runtime_error("the Meld stand-in did not start: " + process_->err());
    }
    port_ = std::stoi(line->substr(10));
  }

  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  MonitoredProcess& process() { return *process_; }

  // Every text the stand-in received, in order of arrival.
  std::vector<std::string> received() const { return with_prefix("recv "); }
  // Every command it ran: "{name} {args as JSON}".
  std::vector<std::string> commands() const { return with_prefix("command "); }
  // The clips it finished writing.
  std::vector<std::string> clips() const { return with_prefix("clip "); }

  // Waits until `n` clips have been written, at most `timeout`.
  bool wait_clips(size_t n, std::chrono::milliseconds timeout) {
    return process_->wait_until(
        [&](const MonitoredProcess::Lines& lines) {
          return with_prefix(lines, "clip ").size() >= n;
        },
        timeout);
  }

 private:
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    return with_prefix(process_->lines(), prefix);
  }
  static std::vector<std::string> with_prefix(const MonitoredProcess::Lines& lines,
                                              const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }

  std::unique_ptr<MonitoredProcess> process_;
  int port_ = 0;
};

}  // namespace vextrel::testing
