// All state of the clip service in one SQLite database: the account, device
// codes, linked devices, clips with their formatted outputs, monthly usage and
// the one-time tokens of the web pages.
//
// Every method takes the store's lock, so one Store may be shared by the HTTP
// threads and the worker. Other processes (the "approve" command) may open the
// same file at the same time; SQLite's own locking with a busy time-out keeps
// their writes apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace vextrel::service {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Account {
  std::string login;
  std::string layout;
  std::string style;
  std::string font;
};

// States of a device code: "pending" until the user decides, then "approved" or
// "denied"; "used" once its device token was handed out.
struct DeviceCode {
  std::int64_t id = 0;
  std::string user_code;  // normalised: upper-case letters, no dash
  std::string name;       // the device name sent with the start request
  std::string state;
  double created = 0;
  double expires = 0;
  double last_poll = 0;  // the start time until the first poll
  int interval = 5;
};

struct Device {
  std::string id;
  std::string name;
  double created = 0;
  double last_seen = 0;
};

struct Clip {
  std::string id;
  std::string device_id;
  std::string status;  // "queued", "processing", "done", "failed", "needs_review"
  std::string error;
  std::string layout;
  std::string style;
  std::string font;
  std::string source;
  int keep_last = 0;  // 0: keep the whole upload
  std::uint64_t bytes = 0;
  std::string facecam;  // "X,Y,W,H" as the upload sent it (parse_facecam), or empty
  double created = 0;
  double updated = 0;
};

struct ClipOutput {
  int position = 0;  // 1, 2, … in the order of the clip's parts
  std::string title;
  double duration = 0;
  std::string token;  // the capability in the download URL
  std::string file;   // file name inside the clip's folder (chosen by the service)
};

class Store {
 public:
  // Opens (and creates) the database file and brings its tables up to date.
  explicit Store(const std::filesystem::path& db_file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Account. `defaults` fills a missing row; a non-empty `login_override`
  // replaces the stored login.
  void init_account(const Account& defaults, const std::string& login_override);
  Account account();
  void set_preferences(const std::string& layout, const std::string& style,
                       const std::string& font);

  // Device codes.
  void add_device_code(const std::string& device_code_hash, const DeviceCode& code);
  std::optional<DeviceCode> code_by_hash(const std::string& device_code_hash);
  // The newest code with this user code.
  std::optional<DeviceCode> code_by_user_code(const std::string& user_code);
  // True when a code with this user code is still pending or approved at `now`.
  bool user_code_live(const std::string& user_code, double now);
  void set_code_poll_time(std::int64_t id, double now);
  // Moves a code from `from` to `to`; false when it was not in state `from`.
  bool change_code_state(std::int64_t id, const std::string& from, const std::string& to);
  // Marks an approved code used and adds its device in one step; false when the
  // code was not approved any more (another poll took it).
  bool redeem_code(std::int64_t id, const Device& device, const std::string& token_hash);
  void purge_codes(double expired_before);

  // Devices. Revoked devices are kept, but never authenticate again.
  // A device that is not revoked, with the hash of its token.
  std::optional<std::pair<Device, std::string>> active_device(const std::string& device_id);
  std::vector<Device> devices();
  bool revoke_device(const std::string& device_id, double now);
  void touch_device(const std::string& device_id, double now);

  // Clips. add_clip counts the clip against `month` and refuses it (false) when
  // `limit` clips were already counted; `used_after` receives the new count.
  int month_usage(const std::string& month);
  bool add_clip(const Clip& clip, const std::string& month, int limit, int& used_after);
  std::optional<Clip> clip(const std::string& clip_id);
  std::vector<ClipOutput> clip_outputs(const std::string& clip_id);
  // The oldest clip that is queued or was left processing.
  std::optional<Clip> next_clip_to_process();
  // Every clip that is queued or was left processing, oldest first.
  std::vector<Clip> clips_to_process();
  void set_clip_status(const std::string& clip_id, const std::string& status, double now);
  void finish_clip(const std::string& clip_id, const std::string& status, const std::string& error,
                   const std::vector<ClipOutput>& outputs, double now);
  // Drops a finished clip's outputs and marks it "failed" with `error`: its
  // files are gone.
  void expire_clip(const std::string& clip_id, const std::string& error, double now);
  // The clip id and output of a download token.
  std::optional<std::pair<std::string, ClipOutput>> output_by_token(const std::string& token);

  // One-time tokens of the web pages (stored as hashes). Adding one drops the
  // tokens that expired by `now`.
  void add_page_token(const std::string& token_hash, double now, double expires);
  bool take_page_token(const std::string& token_hash, double now);

 private:
  void exec(const char* sql);
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

}  // namespace vextrel::service
