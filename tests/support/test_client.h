// A service client for in-process tests: its own library root and device
// record in a temp folder, a log that collects lines, and a clock that only
// moves when the injected sleep is called.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vextrel_client/vextrel.h"

namespace vextrel::testing {

class TestClient {
 public:
  // `linked` writes a device record with the token "tok-1". Downloads are not
  // checked with ffprobe unless `check_downloads` is set: most tests serve a
  // few stand-in bytes, not videos.
  explicit TestClient(const std::string& api, bool linked = true, double transfer_timeout = 300,
                      bool check_downloads = false,
                      unsigned long long download_cap_floor = DOWNLOAD_CAP_FLOOR);

  Vextrel& client() { return *client_; }
  std::shared_ptr<Vextrel> shared() { return client_; }
  const TempDir& dir() const { return dir_; }
  std::filesystem::path root() const { return dir_ / "library"; }
  LibraryDirs dirs() const { return client_->dirs(); }

  std::vector<std::string> logs() const;
  // A sleep that advances the fake clock instead of waiting.
  SleepFn sleep();
  double now() const;

 private:
  TempDir dir_;
  mutable std::mutex mutex_;
  std::vector<std::string> logs_;
  double now_ = 1700000000.5;
  std::shared_ptr<Vextrel> client_;
};

// The records of job outcomes (to_json of each), as the headless commands print them.
std::vector<Json> records(const std::vector<JobOutcome>& outcomes);

// The names of the files in a folder, sorted.
std::vector<std::string> list_names(const std::filesystem::path& folder);

}  // namespace vextrel::testing
