/*
 * Plays the part of a clip web service for tests, answering account, upload, status and file
 * requests from canned data. Tests set answers through the setters, the route handlers consume
 * them and record what arrived, and the getters return copies of those records. One mutex guards
 * this state, because handlers run on server threads while the test calls in from its own.
 */
#include "support/clip_service.h"

namespace vextrel::testing {

FakeClipService::FakeClipService() {
  // The limit is 95 MiB: 95 * 1024 * 1024 = 99614720.
  me_ = {200, Json{{"login", "tester"}, {"limits", Json{{"max_bytes", 99614720}}}}};
  statuses_ = {{200, done_status("c1", {})}};
  auto& s = server_.server();
  s.Get("/api/addon/me", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++me_calls_;
    res.status = me_.status;
    res.set_content(dump_line(me_.body), "application/json");
  });
  s.Post("/api/addon/clips", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    // The hook is copied and run with the mutex released, so it may block or call this object's
    // methods without a deadlock. It sees only the body size, and the upload is not recorded until
    // it returns.
    if (auto hook = upload_hook_) {
      lock.unlock();
      ReceivedUpload arriving;
      arriving.body_size = req.body.size();
      hook(arriving);
      lock.lock();
    }
    ReceivedUpload up;
    up.target = req.target;
    // When a query name is repeated, the last value visited is kept.
    for (const auto& [k, v] : req.params) up.query[k] = v;
    up.body_size = req.body.size();
    up.user_agent = req.get_header_value("User-Agent");
    up.keep_last = req.get_header_value("X-Clip-Keep-Last");
    up.duration = req.get_header_value("X-Clip-Duration");
    up.authorization = req.get_header_value("Authorization");
    uploads_.push_back(up);
    Answer answer{
        201,
        Json{{"clip_id", "c" + std::to_string(next_id_++)}, {"used_this_month", 3}, {"limit", 30}}};
    // Queued answers are used up in order before the default returns; the id counter advances in
    // both cases.
    if (!upload_answers_.empty()) {
      answer = upload_answers_.front();
      upload_answers_.pop_front();
    }
    res.status = answer.status;
    res.set_content(dump_line(answer.body), "application/json");
  });
  s.Get(R"(/api/addon/clips/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    polls_.push_back(req.matches[1]);
    // The index stops at the last entry: with two answers, polls get the first, the second, then
    // the second again. The list needs at least one entry, and the clip id asked for does not
    // affect the choice.
    const Answer& answer = statuses_[std::min(status_index_, statuses_.size() - 1)];
    ++status_index_;
    res.status = answer.status;
    res.set_content(dump_line(answer.body), "application/json");
  });
  s.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(req.matches[1]);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "video/mp4");
  });
  // Started last, so that no request arrives before the routes and default answers are in place.
  server_.start();
}

void FakeClipService::on_upload(std::function<void(const ReceivedUpload&)> hook) {
  std::lock_guard lock(mutex_);
  upload_hook_ = std::move(hook);
}

void FakeClipService::set_me(Answer answer) {
  std::lock_guard lock(mutex_);
  me_ = std::move(answer);
}

void FakeClipService::queue_upload(Answer answer) {
  std::lock_guard lock(mutex_);
  upload_answers_.push_back(std::move(answer));
}

void FakeClipService::set_statuses(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  statuses_ = std::move(answers);
  // Restarts the sequence, so the next poll gets the first new answer.
  status_index_ = 0;
}

void FakeClipService::put_file(const std::string& name, const std::string& content) {
  std::lock_guard lock(mutex_);
  files_[name] = content;
}

std::vector<ReceivedUpload> FakeClipService::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<std::string> FakeClipService::status_polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

int FakeClipService::me_calls() const {
  std::lock_guard lock(mutex_);
  return me_calls_;
}

Json done_status(const std::string& clip_id, const std::vector<std::string>& files,
                 const std::string& layout) {
  Json clips = Json::array();
  // For a.mp4 the link is /files/a.mp4, which the file route serves only if put_file stored that
  // same name.
  for (const auto& f : files) clips.push_back({{"download_url", "/files/" + f}, {"title", f}});
  return {{"status", "done"}, {"clip_id", clip_id}, {"layout", layout}, {"clips", clips}};
}

}  // namespace vextrel::testing
