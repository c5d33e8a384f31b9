// A stand-in clip service on a real loopback HTTP server: the account, upload,
// status and file endpoints, with answers a test can change and a record of
// what arrived.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "vextrel_client/json_out.h"

namespace vextrel::testing {

struct ReceivedUpload {
  std::string target;  // path and query as sent
  std::map<std::string, std::string> query;
  std::size_t body_size = 0;
  std::string user_agent, keep_last, duration, authorization;
};

class FakeClipService {
 public:
  struct Answer {
    int status = 200;
    Json body = Json::object();
  };

  FakeClipService();
  std::string url() const { return server_.url(); }

  // What the service answers; each may be changed at any time.
  void set_me(Answer answer);
  // Upload answers, used in turn; when none is queued: 201 with a fresh clip id.
  void queue_upload(Answer answer);
  // Status answers for every clip, used in turn; the last one repeats.
  void set_statuses(std::vector<Answer> answers);
  // A file under "/files/{name}".
  void put_file(const std::string& name, const std::string& content);
  // Called with each upload as it arrives, before it is answered (on the server's thread,
  // without the service's lock held).
  void on_upload(std::function<void(const ReceivedUpload&)> hook);

  std::vector<ReceivedUpload> uploads() const;
  std::vector<std::string> status_polls() const;  // clip ids polled, in order
  int me_calls() const;

 private:
  mutable std::mutex mutex_;
  Answer me_;
  std::deque<Answer> upload_answers_;
  std::vector<Answer> statuses_;
  std::size_t status_index_ = 0;
  std::map<std::string, std::string> files_;
  std::vector<ReceivedUpload> uploads_;
  std::vector<std::string> polls_;
  int me_calls_ = 0;
  int next_id_ = 1;
  std::function<void(const ReceivedUpload&)> upload_hook_;
  LoopbackHttpServer server_;
};

// A done status with one clip per file name, served from /files/.
Json done_status(const std::string& clip_id, const std::vector<std::string>& files,
                 const std::string& layout = "split");

}  // namespace vextrel::testing
