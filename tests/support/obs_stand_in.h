// Header-only: tests that use it link vextrel_desktop.
//
// A scripted obs-websocket 5 server on loopback that plays OBS Studio for the
// capture engine: the handshake (with a password when one is set), the replay
// buffer requests, and a replay file that grows on disk after each save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fstream>
#include "support/ws_server.h"

#include "vextrel_client/json_out.h"
#include "vextrel_desktop/obsws.h"

namespace vextrel::testing {

class ObsStandIn {
 public:
  // `password` empty: OBS asks for no authentication. Replays are written into `folder`.
  explicit ObsStandIn(std::filesystem::path folder, std::string password = "");
  ~ObsStandIn();

  int port() const { return server_.port(); }

  void set_password(const std::string& password);
  // GetReplayBufferStatus: outputActive, or a failure with this code when not 0.
  void set_active(bool active);
  void set_status_failure(int code);
  // StartReplayBuffer: 0 succeeds (and the buffer runs), else a failure with this code.
  void set_start_failure(int code);
  // GetLastReplayBufferReplay before the first save: this path, or a failure (604).
  void set_last_path(std::optional<std::string> path);
  // After SaveReplayBuffer: every GetLastReplayBufferReplay first grows (or
  // shrinks) the new replay file to the next of these sizes (the last one
  // repeats), then reports its path. Empty: the path from before keeps coming.
  void set_save_sizes(std::vector<std::uint64_t> sizes);
  // The next request is answered by dropping the connection.
  void drop_next();
  // Requests besides the replay buffer's (the scene requests, GetVideoSettings): `answer`
  // gives their responseData, or nothing for OBS's "unknown request" (204). Called with the
  // stand-in's lock held. Without one, every such request is unknown.
  using OtherAnswer = std::function<std::optional<Json>(const std::string& type, const Json& data)>;
  void set_other_answer(OtherAnswer answer);

  // Request types received, in order (the handshake not included).
  std::vector<std::string> requests() const;
  // The requestData of every request of this type, in order.
  std::vector<Json> data_of(const std::string& type) const;
  int connections() const { return server_.connections(); }
  // The replay files "saved" so far.
  std::vector<std::filesystem::path> saved() const;

 private:
  void serve(WsPeer& peer);
  Json answer(const std::string& type, const Json& data, int& code);

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::string password_;
  bool active_ = false;
  int status_failure_ = 0;
  int start_failure_ = 0;
  std::optional<std::string> last_path_;
  std::vector<std::uint64_t> save_sizes_ = {100, 200, 200};
  std::size_t size_index_ = 0;
  std::optional<std::filesystem::path> current_;
  std::vector<std::filesystem::path> saved_;
  bool drop_next_ = false;
  OtherAnswer other_answer_;
  std::vector<std::pair<std::string, Json>> requests_;
  WsServer server_;  // last: its scripts use the members above
};

namespace obs_stand_in_detail {

inline const char* const SALT = "c2FsdHNhbHRzYWx0";
inline const char* const CHALLENGE = "Y2hhbGxlbmdlY2hhbGxlbmdl";

inline void write_size(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'v');
}

}  // namespace obs_stand_in_detail

inline ObsStandIn::ObsStandIn(std::filesystem::path folder, std::string password)
    : folder_(std::move(folder)),
      password_(std::move(password)),
      server_([this](WsPeer& peer) { serve(peer); }, std::chrono::seconds(30)) {
  std::filesystem::create_directories(folder_);
}

inline ObsStandIn::~ObsStandIn() {
  server_.stop();
}

inline void ObsStandIn::serve(WsPeer& peer) {
  std::string password;
  {
    std::lock_guard lock(mutex_);
    password = password_;
  }
  Json hello = {{"op", 0}, {"d", {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}}}};
  if (!password.empty())
    hello["d"]["authentication"] = {{"challenge", obs_stand_in_detail::CHALLENGE},
                                    {"salt", obs_stand_in_detail::SALT}};
  peer.send(dump_line(hello));
  Json identify = parse_json(peer.recv());
  if (!password.empty() && identify["d"].value("authentication", "") !=
                               desktop::auth_string(password, obs_stand_in_detail::SALT,
                                                    obs_stand_in_detail::CHALLENGE)) {
    peer.close(4009, "Authentication failed.");
    return;
  }
  peer.send(R"({"op": 2, "d": {"negotiatedRpcVersion": 1}})");
  for (;;) {
    Json request = parse_json(peer.recv());
    const std::string type = request["d"].value("requestType", "");
    const Json data = request["d"].value("requestData", Json::object());
    int code = 100;
    Json response;
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(type, data);
      if (drop_next_) {
        drop_next_ = false;
        peer.drop();
        return;
      }
      response = answer(type, data, code);
    }
    Json d = {{"requestType", type},
              {"requestId", request["d"]["requestId"]},
              {"requestStatus", {{"result", code == 100}, {"code", code}}}};
    if (code == 100 && !response.empty()) d["responseData"] = response;
    peer.send(dump_line(Json{{"op", 7}, {"d", d}}));
  }
}

// Called with the lock held.
inline Json ObsStandIn::answer(const std::string& type, const Json& data, int& code) {
  if (type == "GetVersion") return {{"obsVersion", "29.0.2"}, {"obsWebSocketVersion", "5.1.0"}};
  if (type == "GetReplayBufferStatus") {
    if (status_failure_) code = status_failure_;
    return {{"outputActive", active_}};
  }
  if (type == "SetProfileParameter") return Json::object();
  if (type == "StartReplayBuffer") {
    if (start_failure_)
      code = start_failure_;
    else
      active_ = true;
    return Json::object();
  }
  if (type == "SaveReplayBuffer") {
    if (!active_) {
      code = 501;
      return Json::object();
    }
    if (!save_sizes_.empty()) {
      current_ = folder_ / ("Replay " + std::to_string(saved_.size() + 1) + ".mkv");
      saved_.push_back(*current_);
      size_index_ = 0;
    }
    return Json::object();
  }
  if (type == "GetLastReplayBufferReplay") {
    if (current_) {
      obs_stand_in_detail::write_size(*current_,
                                      save_sizes_[std::min(size_index_, save_sizes_.size() - 1)]);
      ++size_index_;
      return {{"savedReplayPath", current_->string()}};
    }
    if (!last_path_) code = 604;
    return {{"savedReplayPath", last_path_.value_or("")}};
  }
  if (other_answer_)
    if (std::optional<Json> other = other_answer_(type, data)) return *other;
  code = 204;  // unknown request type
  return Json::object();
}

inline void ObsStandIn::set_other_answer(OtherAnswer answer) {
  std::lock_guard lock(mutex_);
  other_answer_ = std::move(answer);
}

inline void ObsStandIn::set_password(const std::string& password) {
  std::lock_guard lock(mutex_);
  password_ = password;
}
inline void ObsStandIn::set_active(bool active) {
  std::lock_guard lock(mutex_);
  active_ = active;
}
inline void ObsStandIn::set_status_failure(int code) {
  std::lock_guard lock(mutex_);
  status_failure_ = code;
}
inline void ObsStandIn::set_start_failure(int code) {
  std::lock_guard lock(mutex_);
  start_failure_ = code;
}
inline void ObsStandIn::set_last_path(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  last_path_ = std::move(path);
}
inline void ObsStandIn::set_save_sizes(std::vector<std::uint64_t> sizes) {
  std::lock_guard lock(mutex_);
  save_sizes_ = std::move(sizes);
}
inline void ObsStandIn::drop_next() {
  std::lock_guard lock(mutex_);
  drop_next_ = true;
}

inline std::vector<std::string> ObsStandIn::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [type, data] : requests_) out.push_back(type);
  return out;
}

inline std::vector<Json> ObsStandIn::data_of(const std::string& type) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& [t, data] : requests_)
    if (t == type) out.push_back(data);
  return out;
}

inline std::vector<std::filesystem::path> ObsStandIn::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

}  // namespace vextrel::testing
