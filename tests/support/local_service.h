// The real local clip service (vextrel-service from this build) as a child of the test, on a
// free loopback port with its data in a folder of the test's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/monitored_process.h"

namespace vextrel::testing {

class LocalClipService {
 public:
  // Starts the service with `extra` arguments and waits for its "listening on" line; throws
  // std::runtime_error when it does not come up.
  explicit LocalClipService(const std::filesystem::path& data, std::vector<std::string> extra = {});

  static std::string program();
  // The base address, e.g. "http://127.0.0.1:41234".
  const std::string& api() const { return api_; }
  pid_t pid() const { return process_->pid(); }

  // The service's next line of output (its request log), waiting at most `limit`.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    return process_->next_line(limit);
  }

  // Approves a sign-in code as the person at the service's page does; "" on success, else
  // what the command said.
  std::string approve(const std::string& user_code) const;

  // Links a computer the way the headless `Vextrel --link --no-browser`, run with `env`,
  // does it, approving its code here; "" once it said "linked" and ended with status 0, else
  // what went wrong.
  std::string link_headless(const std::vector<std::string>& env) const;

  // Chooses the account's layout and style on the service's /addons page, as its user does;
  // "" on success, else what the page answered.
  std::string choose_on_addons_page(const std::string& layout, const std::string& style) const;

 private:
  std::filesystem::path data_;
  std::unique_ptr<MonitoredProcess> process_;
  std::string api_;
};

}  // namespace vextrel::testing
