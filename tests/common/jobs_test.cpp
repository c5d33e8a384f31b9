#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "support/clip_service.h"
#include "support/media.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_client/ffmpeg.h"
#include "vextrel_client/vextrel.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

using ::testing::ElementsAre;
using testing::FakeClipService;
using ::testing::HasSubstr;
using testing::list_names;
using testing::RawHttpServer;
using testing::RawReply;
using testing::RawRequest;
using testing::TestClient;

Json read_json(const fs::path& p) {
  return parse_json(testing::read_file(p));
}

// A job as the queue holds it: its raw clip on disk and its record in the pending folder.
fs::path seed_pending(TestClient& t, const std::string& name, const std::string& content,
                      Json extra = Json::object()) {
  fs::path raw = fs::path(t.dirs().raw) / name;
  testing::write_file(raw, content);
  Json job = {{"raw", raw.string()}, {"duration", 30.0},
              {"keep_last", 30},     {"prefs", Json::object()},
              {"created", 1.5},      {"error", "HTTP 503: {}"},
              {"tries", 1}};
  for (auto it = extra.begin(); it != extra.end(); ++it) job[it.key()] = it.value();
  testing::write_file(fs::path(t.dirs().pending) / (name + ".json"), dump_line(job));
  return raw;
}

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_file(src.path() / "replay.mp4", "replay bytes"); }
  Json run(TestClient& t, const Json& prefs = Json::object(), int seconds = 30) {
    return t.client().process((src / "replay.mp4").string(), seconds, "obs", prefs, "", t.sleep());
  }
  testing::TempDir src;
  FakeClipService service;
};

TEST_F(Jobs, RefusalsEndTheJobAndEverythingElseParksIt) {
  struct Case {
    int status;
    bool ends;
  } cases[] = {{400, true},  {401, true},  {403, true},  {413, true},  {415, true},
               {404, false}, {429, false}, {500, false}, {503, false}, {200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestClient t(service.url());
    service.queue_upload({c.status, {{"error", "nope"}}});
    Json outcome = run(t);
    const std::string raw = outcome["raw"];
    EXPECT_TRUE(fs::exists(raw));
    const fs::path record =
        fs::path(t.dirs().pending) / (fs::path(raw).filename().string() + ".json");
    if (c.ends) {
      EXPECT_EQ(dump_line(outcome),
                dump_line(Json{{"status", "error"},
                               {"raw", raw},
                               {"error", "HTTP " + std::to_string(c.status) + ": nope"},
                               {"http", c.status}}));
      EXPECT_FALSE(fs::exists(record));
      EXPECT_EQ(t.logs().back(), "Vextrel: HTTP " + std::to_string(c.status) + ": nope");
    } else {
      EXPECT_EQ(dump_line(outcome),
                dump_line(Json{{"status", "pending"}, {"raw", raw}, {"pending", record.string()}}));
      Json job = read_json(record);
      EXPECT_FALSE(job.contains("clip_id"));
      EXPECT_EQ(job["error"], "HTTP " + std::to_string(c.status) + ": nope");
      EXPECT_EQ(job["tries"], 1);
      EXPECT_EQ(job["keep_last"], 30);
      EXPECT_EQ(t.logs().back(),
                "Vextrel: queued for retry (HTTP " + std::to_string(c.status) + ": nope)");
    }
  }
}

TEST_F(Jobs, NetworkFailuresOfEveryRequestPark) {
  const std::string me = RawHttpServer::reply(200, R"({"login": "x"})");
  struct Case {
    const char* name;
    RawReply upload;
  } cases[] = {
      {"reset mid-upload", {"", 1000, false}},
      {"garbage", {"garbage\r\n\r\n", {}, false}},
      {"stall", {"", {}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const RawRequest& r) {
      if (r.request_line.starts_with("GET")) return RawReply{me, {}, false};
      return c.upload;
    });
    TestClient t(server.url(), true, 0.5);
    testing::write_file(src.path() / "big.mp4", std::string(3 << 20, 'v'));
    Json outcome = t.client().process((src / "big.mp4").string(), 30, "obs", {}, "", t.sleep());
    EXPECT_EQ(outcome["status"], "pending");
    EXPECT_TRUE(fs::exists(outcome["raw"].get<std::string>()));
    EXPECT_TRUE(fs::exists(outcome["pending"].get<std::string>()));
  }
  TestClient down("http://127.0.0.1:" + std::to_string(testing::refused_port()));
  Json outcome = run(down);
  EXPECT_EQ(outcome["status"], "pending");
  EXPECT_THAT(read_json(outcome["pending"].get<std::string>())["error"].get<std::string>(),
              ::testing::Not(::testing::IsEmpty()));
}

TEST_F(Jobs, NotLinkedAndOversizeClipsEndWithoutARecord) {
  TestClient unlinked(service.url(), false);
  Json outcome = run(unlinked);
  EXPECT_EQ(outcome["status"], "error");
  EXPECT_EQ(outcome["http"], 401);
  EXPECT_EQ(outcome["error"], "HTTP 401: not linked");
  EXPECT_EQ(service.me_calls(), 0);

  TestClient t(service.url());
  service.set_me({200, {{"limits", {{"max_bytes", 5}}}}});
  outcome = run(t);
  EXPECT_EQ(outcome["http"], 413);
  EXPECT_EQ(outcome["error"],
            "HTTP 413: clip is over 0 MB and ffmpeg isn't installed to shrink it");
  EXPECT_TRUE(list_names(t.dirs().pending).empty());
  EXPECT_TRUE(service.uploads().empty());
}

TEST_F(Jobs, AnUnlimitedAccountSendsTheClipAsItIs) {
  const Json limits[] = {Json(1e20), Json(9.3e18), Json(18446744073709551615ULL),
                         Json(9223372036854775807LL)};
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.dump());
    TestClient t(service.url());
    service.set_me({200, {{"limits", {{"max_bytes", limit}}}}});
    service.set_statuses({{200, testing::done_status("c1", {})}});
    const size_t before = service.uploads().size();
    Json outcome = run(t);
    EXPECT_EQ(outcome["status"], "done") << outcome.dump();
    ASSERT_EQ(service.uploads().size(), before + 1);
    EXPECT_EQ(service.uploads().back().body_size, 12u);  // "replay bytes", not shrunk
  }
}

TEST_F(Jobs, AShrunkCopyIsSentAndThenRemoved) {
  TestClient t(service.url());
  testing::TempDir tools;
  testing::write_script(
      tools / "ffmpeg",
      "PATH=/usr/bin:/bin\nfor a; do last=$a; done\nhead -c 500 /dev/zero > \"$last\"");
  testing::ScopedEnv path("PATH", tools.path().string());  // and no ffprobe
  // Over the limit, yet small enough to shrink at a rate worth watching (60 s assumed).
  fs::resize_file(src / "replay.mp4", 5000000);
  service.set_me({200, {{"limits", {{"max_bytes", 4000000}}}}});
  service.set_statuses({{200, testing::done_status("c1", {})}});
  Json outcome = t.client().process((src / "replay.mp4").string(), 30, "obs", {},
                                    (tools / "ffmpeg").string(), t.sleep());
  EXPECT_EQ(outcome["status"], "done");
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.uploads()[0].body_size, 500u);
  EXPECT_EQ(list_names(t.dirs().raw).size(), 1u);  // the raw clip only
}

TEST_F(Jobs, DoneClipIsDownloadedUnderTheRightLayout) {
  struct Case {
    std::string status_layout;
    Json prefs;
    std::string file_layout;
  } cases[] = {{"split", {{"layout", "full"}}, "split"},
               {"", {{"layout", "full"}}, "full"},
               {"", Json::object(), "default"}};
  service.put_file("a.mp4", "A");
  for (const auto& c : cases) {
    TestClient t(service.url());
    service.set_statuses({{200, {{"status", "processing"}}},
                          {200, testing::done_status("c9", {"a.mp4"}, c.status_layout)}});
    Json outcome = run(t, c.prefs);
    ASSERT_EQ(outcome["status"], "done") << dump_line(outcome);
    std::string file = outcome["formatted"][0];
    EXPECT_THAT(file, HasSubstr("_obs_vertical_" + c.file_layout + ".mp4"));
    const std::string raw = outcome["raw"];
    EXPECT_THAT(t.logs(),
                ElementsAre("Vextrel: saved " + raw, "Vextrel: uploaded (3/30 this month)",
                            ::testing::StartsWith("Vextrel: clip c"), ::testing::EndsWith(" done"),
                            "Vextrel: formatted clip saved: " + file));
    EXPECT_TRUE(list_names(t.dirs().pending).empty());
    EXPECT_EQ(service.uploads().back().query.count("layout"), c.prefs.contains("layout") ? 1u : 0u);
  }
  TestClient t(service.url());
  service.set_statuses({{200, testing::done_status("c9", {})}});
  Json outcome = run(t);
  EXPECT_EQ(outcome["formatted"], Json::array());
  EXPECT_EQ(t.logs().back(), "Vextrel: formatted clip saved: (none)");
}

TEST_F(Jobs, FailedAndNeedsReviewEndTheJobWithTheServiceText) {
  struct Case {
    Json status;
    std::string log;
  } cases[] = {
      {{{"status", "needs_review"}, {"error", "too dark"}}, "Vextrel: clip needs_review: too dark"},
      {{{"status", "failed"}}, "Vextrel: clip failed: "},
  };
  for (const auto& c : cases) {
    TestClient t(service.url());
    service.set_statuses({{200, c.status}});
    Json outcome = run(t);
    EXPECT_EQ(dump_line(outcome),
              dump_line(Json{{"status", c.status["status"]},
                             {"raw", outcome["raw"]},
                             {"error", c.status.value("error", Json(nullptr))}}));
    EXPECT_EQ(t.logs().back(), c.log);
    EXPECT_TRUE(list_names(t.dirs().pending).empty());
    EXPECT_TRUE(list_names(t.dirs().formatted).empty());
  }
}

TEST_F(Jobs, ATimedOutJobResumesFromItsClipIdWithoutUploadingAgain) {
  TestClient t(service.url());
  service.set_statuses({{200, {{"status", "processing"}}}});
  Json outcome = run(t);
  ASSERT_EQ(outcome["status"], "pending");
  Json job = read_json(outcome["pending"].get<std::string>());
  EXPECT_EQ(job["clip_id"], "c1");
  EXPECT_EQ(job["error"], "clip still processing; it will be fetched on the next start");

  service.put_file("a.mp4", "A");
  service.set_statuses({{200, testing::done_status("c1", {"a.mp4"})}});
  const int me_before = service.me_calls();
  auto outcomes = t.client().retry_pending("", t.sleep());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["status"], "done");
  EXPECT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.me_calls(), me_before);
  EXPECT_EQ(service.status_polls().back(), "c1");
  EXPECT_TRUE(list_names(t.dirs().pending).empty());
}

TEST_F(Jobs, ParkedAgainKeepsTheNameCountsTriesAndCutsTheError) {
  TestClient t(service.url());
  service.queue_upload({500, Json::object()});
  Json first = run(t);
  const std::string long_error(490, 'e');  // "HTTP 502: " makes the text 500 characters
  service.queue_upload({502, {{"error", long_error}}});
  auto again = t.client().retry_pending("", t.sleep());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["pending"], first["pending"]);
  Json job = read_json(first["pending"].get<std::string>());
  EXPECT_EQ(job["tries"], 2);
  EXPECT_EQ(job["error"], ("HTTP 502: " + long_error).substr(0, 300));
  EXPECT_EQ(t.logs().back(), "Vextrel: queued for retry (HTTP 502: " + long_error + ")");
  EXPECT_EQ(service.uploads().size(), 2u);
  EXPECT_EQ(service.me_calls(), 2);
  // The record is one line, keys in the order they were first set.
  std::string text = testing::read_file(first["pending"].get<std::string>());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  std::vector<std::string> keys;
  for (auto it = job.begin(); it != job.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ElementsAre("raw", "duration", "keep_last", "prefs", "created", "error", "tries"));
}

TEST_F(Jobs, TrimmedClipsAskNoServerTrim) {
  testing::make_clip(src.path() / "long.mp4", 12, {"-g", "25"});
  for (const std::string ffmpeg : {"/usr/bin/ffmpeg", ""}) {
    TestClient t(service.url());
    Json outcome =
        t.client().process((src / "long.mp4").string(), 10, "obs", {}, ffmpeg, t.sleep());
    EXPECT_EQ(outcome["status"], "done");
    EXPECT_EQ(service.uploads().back().keep_last, ffmpeg.empty() ? "10" : "");
  }
}

TEST_F(Jobs, RetryPassOrderAndWhatItSkips) {
  TestClient t(service.url());
  seed_pending(t, "2024-02-01_obs_raw.mp4", "second");
  seed_pending(t, "2024-01-01_obs_raw.mp4", "first-");
  fs::path gone = seed_pending(t, "2023-12-01_obs_raw.mp4", "gone");
  fs::remove(gone);
  const fs::path pending = t.dirs().pending;
  testing::write_file(pending / "notes.txt", "keep me");
  testing::write_file(pending / "2023-11-01_obs_raw.mp4.json", R"({"raw": "/x", "dur)");
  fs::create_directories(pending / "2023-10-01_obs_raw.mp4.json");  // cannot be read as a file

  auto outcomes = t.client().retry_pending("", t.sleep());
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_THAT(outcomes[0]["raw"].get<std::string>(), HasSubstr("2024-01-01"));
  EXPECT_THAT(outcomes[1]["raw"].get<std::string>(), HasSubstr("2024-02-01"));
  EXPECT_EQ(service.uploads()[0].body_size, 6u);
  EXPECT_EQ(list_names(pending),
            (std::vector<std::string>{"2023-10-01_obs_raw.mp4.json",
                                      "2023-11-01_obs_raw.mp4.json.bad", "notes.txt"}));
  EXPECT_EQ(testing::read_file(pending / "notes.txt"), "keep me");
  // A second pass finds nothing to do and does not touch the set-aside record.
  EXPECT_TRUE(t.client().retry_pending("", t.sleep()).empty());
  EXPECT_EQ(list_names(pending).size(), 3u);
}

TEST_F(Jobs, TwoPassesAtOnceRunEachJobOnce) {
  TestClient a(service.url());
  Vextrel::Options o;
  o.api = service.url();
  o.store = std::make_shared<TokenStore>((a.dir() / "device.json").string());
  o.root = a.root().string();
  o.log = [](const std::string&) {};
  Vextrel b(o);
  const int jobs = 12;
  for (int i = 0; i < jobs; ++i)
    seed_pending(a, "2024-01-" + std::to_string(10 + i) + "_obs_raw.mp4", std::string(100 + i, 'x'),
                 {{"clip_id", nullptr}});
  std::vector<Json> ran_a, ran_b;
  std::thread other([&] { ran_b = b.retry_pending("", [](double) {}); });
  ran_a = a.client().retry_pending("", [](double) {});
  other.join();
  EXPECT_EQ(ran_a.size() + ran_b.size(), static_cast<size_t>(jobs));
  std::set<size_t> sizes;
  for (const auto& up : service.uploads()) sizes.insert(up.body_size);
  EXPECT_EQ(service.uploads().size(), static_cast<size_t>(jobs));
  EXPECT_EQ(sizes.size(), static_cast<size_t>(jobs));
  EXPECT_TRUE(list_names(a.dirs().pending).empty());
}

TEST_F(Jobs, AJobThatCannotBeParkedFailsAndKeepsItsRawClip) {
  TestClient t(service.url());
  service.queue_upload({500, Json::object()});
  // Where the record would go, a folder is in the way.
  const std::string name = clip_stamp(t.now()) + "_obs_raw.mp4";
  fs::create_directories(fs::path(t.dirs().pending) / (name + ".json"));
  EXPECT_ANY_THROW(run(t));
  EXPECT_TRUE(fs::exists(fs::path(t.dirs().raw) / name));
}

}  // namespace
}  // namespace vextrel
