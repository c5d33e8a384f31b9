// The clip-service tests' fixture: a Service on a free loopback port with a hand-moved clock,
// its log kept, an HTTP client for it and the steps most tests take (linking a device,
// uploading, reading the one-time token of a page).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "service_helpers.h"
#include "support/temp_dir.h"
#include "support/wine.h"
#include "vextrel_service/service.h"

namespace vextrel::service::testing {

using vextrel::testing::read_file;
using vextrel::testing::TempDir;

// The names in a folder, sorted; "(gone)" when the folder does not exist.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return {"(gone)"};
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  // The iterator gives names in no set order, so only the sort lets a test compare them with a
  // fixed list. An empty folder gives an empty list, which stays apart from "(gone)".
  std::sort(out.begin(), out.end());
  return out;
}

inline Json body_of(const httplib::Result& r) {
  // A request that got no answer has no body, so it gives a default Json. Tests check the Result
  // itself where that difference matters.
  return r ? parse_json_or_discarded(r->body) : Json();
}

class ServiceTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the video is encoded and the fonts are listed a
  // single time and shared through the static pointers. garbage.mp4 is 4000 times the letter g:
  // named like a clip, but no video.
  static void SetUpTestSuite() {
    media = new TempDir();
    make_video(media->path() / "clip.mp4", TestVideo{});
    vextrel::testing::write_file(media->path() / "garbage.mp4", std::string(4000, 'g'));
    vextrel::testing::install_host_fonts();
    fonts = new FontCatalog(FontCatalog::installed());
  }
  static void TearDownTestSuite() {
    delete media;
    delete fonts;
  }
  static std::string clip_bytes() { return read_file(media->path() / "clip.mp4"); }

  ServiceOptions options() {
    ServiceOptions o;
    // The folder is the same at each call within a test, so a second start() finds what the first
    // one left there.
    o.data_dir = dir.path() / "data";
    o.port = 0;
    o.login = "streamer";
    o.clock = clock.fn();
    o.log = [this](const std::string& line) {
      // The service may log from its own threads while the test reads, so all_logs() takes the
      // same mutex.
      std::lock_guard lock(log_mutex);
      log_lines.push_back(line);
    };
    o.formatter.threads = 2;
    o.fonts = *fonts;
    return o;
  }

  void start(ServiceOptions o) {
    // Both are dropped before the new service is built. A plain assignment would construct the new
    // one first, with the old one still alive on the same data folder.
    client.reset();
    service.reset();
    service = std::make_unique<Service>(std::move(o));
    service->start();
    // Port 0 in the options leaves the choice to the system, so the real port is read only after
    // start().
    client = std::make_unique<httplib::Client>("127.0.0.1", service->port());
    client->set_read_timeout(60, 0);
    // Targets go out exactly as written, form-encoded like the add-on's queries.
    client->set_url_encode(false);
  }
  void start() { start(options()); }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(service->port()); }

  Json start_code(const std::string& name = "Test box") {
    auto r = client->Post("/api/device/start", dump_line(Json{{"name", name}}), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return body_of(r);
  }

  httplib::Result poll(const std::string& device_code) {
    return client->Post("/api/device/poll", dump_line(Json{{"device_code", device_code}}),
                        "application/json");
  }

  // Links a device and gives its DeviceRecord.
  Json link(const std::string& name = "Test box") {
    Json started = start_code(name);
    EXPECT_EQ(service->device_flow().approve(started["user_code"].get<std::string>()),
              Decision::done);
    // A code polled before its interval of 5 seconds has passed is answered slow_down instead of a
    // record.
    clock.advance(5);
    auto r = poll(started["device_code"]);
    EXPECT_TRUE(r && r->status == 200);
    return body_of(r);
  }

  static httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  httplib::Result upload(const std::string& token, const std::string& body,
                         const std::string& query = "", httplib::Headers headers = {},
                         const std::string& type = "video/mp4") {
    headers.emplace("Authorization", "Bearer " + token);
    return client->Post("/api/addon/clips" + query, headers, body, type.c_str());
  }

  Json status(const std::string& token, const std::string& clip_id) {
    return body_of(client->Get(("/api/addon/clips/" + clip_id).c_str(), bearer(token)));
  }

  // The one-time token of a freshly loaded page.
  std::string page_token(const std::string& path) {
    auto r = client->Get(path.c_str());
    EXPECT_TRUE(r && r->status == 200);
    std::smatch m;
    std::string html = r ? r->body : "";
    EXPECT_TRUE(std::regex_search(html, m, std::regex(R"(name="page_token" value="([^"]+)\")")));
    // After a failed search the match is empty. The EXPECT above has then noted the failure and
    // the test goes on with an empty token.
    return m.size() > 1 ? m[1].str() : "";
  }

  std::string all_logs() {
    std::lock_guard lock(log_mutex);
    std::string out;
    for (const auto& l : log_lines) out += l + "\n";
    return out;
  }

  inline static TempDir* media = nullptr;
  inline static FontCatalog* fonts = nullptr;
  // Members are destroyed in reverse order, so the client and the service go first, while the
  // folder, the clock and the log that the service's options refer to still exist. Keep them
  // declared above the service.
  TempDir dir;
  ManualClock clock;
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
  std::unique_ptr<Service> service;
  std::unique_ptr<httplib::Client> client;
};


}  // namespace vextrel::service::testing
