#include "support/test_client.h"

#include <algorithm>

namespace vextrel::testing {

TestClient::TestClient(const std::string& api, bool linked, double transfer_timeout,
                       bool check_downloads, unsigned long long download_cap_floor) {
  const std::string device = (dir_ / "device.json").string();
  if (linked) write_file(device, R"({"device_token": "tok-1", "login": "tester"})");
  Vextrel::Options options;
  options.api = api;
  options.store = std::make_shared<TokenStore>(device);
  options.root = root().string();
  options.log = [this](const std::string& line) {
    std::lock_guard lock(mutex_);
    logs_.push_back(line);
  };
  options.clock = [this] { return now(); };
  options.transfer_timeout = transfer_timeout;
  options.check_downloads = check_downloads;
  options.download_cap_floor = download_cap_floor;
  client_ = std::make_shared<Vextrel>(std::move(options));
}

std::vector<std::string> TestClient::logs() const {
  std::lock_guard lock(mutex_);
  return logs_;
}

// Calling the result with 30 moves now() from 1700000000.5 to 1700000030.5 at once.
SleepFn TestClient::sleep() {
  return [this](double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  };
}

double TestClient::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::vector<std::string> list_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Json> records(const std::vector<JobOutcome>& outcomes) {
  std::vector<Json> out;
  for (const JobOutcome& outcome : outcomes) out.push_back(to_json(outcome));
  return out;
}

}  // namespace vextrel::testing
