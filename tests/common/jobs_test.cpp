#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "common/jobs_fixture.h"
#include "support/clip_service.h"
#include "support/http_server.h"
#include "support/media.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/tools.h"
#include "support/vextrel_test_access.h"
#include "vextrel_client/library.h"
#include "vextrel_client/journal.h"
#include "vextrel_client/vextrel.h"
#include "vextrel_platform/process.h"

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

// Reads a record back from disk, so the checks see what a later pass would load and not what the
// client still holds in memory.
Json read_json(const fs::path& p) {
  return parse_json(testing::read_file(p));
}

// Sorts upload answers into those that end a new job and those that park it. Even a 200 parks when
// its body carries no clip id: with {"error": "nope"} the record's error becomes "HTTP 200: nope".
TEST_F(Jobs, RefusalsEndTheJobAndEverythingElseParksIt) {
  struct Case {
    int status;
    bool ends;
  } cases[] = {{400, true},  {401, true},  {403, true},  {413, true},  {415, true},
               {404, false}, {429, false}, {500, false}, {503, false}, {200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestClient t(service.url());
    // The answer must be queued before run(), since the upload takes place inside it.
    service.queue_upload({c.status, {{"error", "nope"}}});
    Json outcome = run(t);
    const std::string raw = outcome["raw"];
    EXPECT_TRUE(fs::exists(raw));
    const fs::path record =
        fs::path(t.dirs().pending) / (fs::path(raw).filename().string() + ".json");
    if (c.ends) {
      // Comparing the dumped text covers the whole outcome, key order included, so an extra key
      // such as "pending" on an ended job would fail here.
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
      // The upload never gave an id, so the record must not hold one: a retry pass would take it
      // as a clip to ask about instead of a file to send.
      EXPECT_FALSE(job.contains("clip_id"));
      EXPECT_EQ(job["error"], "HTTP " + std::to_string(c.status) + ": nope");
      // The failed first run already counts as a try, so a freshly parked record starts at 1 and
      // not 0.
      EXPECT_EQ(job["tries"], 1);
      EXPECT_EQ(job["keep_last"], 30);
      EXPECT_EQ(t.logs().back(),
                "Vextrel: queued for retry (HTTP " + std::to_string(c.status) + ": nope)");
    }
  }
}

// Breaks the exchange at different points and expects the same result: the job is parked, with
// both its raw clip and its record on disk.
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
      // The account request gets a proper answer, so the failure under test falls on the upload
      // and not on the step before it.
      if (r.request_line.starts_with("GET")) return RawReply{me, {}, false};
      return c.upload;
    });
    // The 0.5 is the transfer time-out in seconds; it is what ends the "stall" case, where the
    // server sends nothing back.
    TestClient t(server.url(), true, 0.5);
    // 3 << 20 is 3145728 bytes, far more than the 1000 in the reset case, so the upload cannot be
    // finished when the connection goes.
    testing::write_file(src.path() / "big.mp4", std::string(3 << 20, 'v'));
    Json outcome = to_json(t.client().process((src / "big.mp4").string(), 30, "obs", {}, "", t.sleep()));
    EXPECT_EQ(outcome["status"], "pending");
    EXPECT_TRUE(fs::exists(outcome["raw"].get<std::string>()));
    EXPECT_TRUE(fs::exists(outcome["pending"].get<std::string>()));
  }
  // Here nothing listens at all, so the very first request fails. The error text depends on the
  // system, hence the check that it is merely not empty.
  TestClient down("http://127.0.0.1:" + std::to_string(testing::refused_port()));
  Json outcome = run(down);
  EXPECT_EQ(outcome["status"], "pending");
  EXPECT_THAT(read_json(outcome["pending"].get<std::string>())["error"].get<std::string>(),
              ::testing::Not(::testing::IsEmpty()));
}

// Both refusals are decided before any upload, and the second client's pending folder shows that
// no record stays for a clip that could not be sent later either.
TEST_F(Jobs, NotLinkedAndOversizeClipsEndWithoutARecord) {
  TestClient unlinked(service.url(), false);
  Json outcome = run(unlinked);
  EXPECT_EQ(outcome["status"], "error");
  EXPECT_EQ(outcome["http"], 401);
  EXPECT_EQ(outcome["error"], "HTTP 401: not linked");
  // The missing link is noticed by the client itself: it reports a 401 without having asked the
  // service.
  EXPECT_EQ(service.me_calls(), 0);

  TestClient t(service.url());
  // The replay is 12 bytes against a limit of 5, and run() passes an empty FFmpeg path, so
  // shrinking is no way out. In the message the 5 bytes come out as 0 MB.
  service.set_me({200, {{"limits", {{"max_bytes", 5}}}}});
  outcome = run(t);
  EXPECT_EQ(outcome["http"], 413);
  EXPECT_EQ(outcome["error"],
            "HTTP 413: clip is over 0 MB and ffmpeg isn't installed to shrink it");
  EXPECT_TRUE(list_names(t.dirs().pending).empty());
  EXPECT_TRUE(service.uploads().empty());
}

TEST_F(Jobs, AnUnlimitedAccountSendsTheClipAsItIs) {
  // Limits at or beyond the signed 64-bit maximum, 9223372036854775807. 1e20 and 9.3e18 do not fit
  // that type, and 18446744073709551615 would turn into -1 if converted to it, making a 12-byte
  // clip look oversize.
  const Json limits[] = {Json(1e20), Json(9.3e18), Json(18446744073709551615ULL),
                         Json(9223372036854775807LL)};
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.dump());
    TestClient t(service.url());
    service.set_me({200, {{"limits", {{"max_bytes", limit}}}}});
    service.set_statuses({{200, testing::done_status("c1", {})}});
    // The service is shared by the loop's cases and keeps its uploads, so one more than before is
    // what shows that this case sent its clip.
    const size_t before = service.uploads().size();
    Json outcome = run(t);
    EXPECT_EQ(outcome["status"], "done") << outcome.dump();
    ASSERT_EQ(service.uploads().size(), before + 1);
    EXPECT_EQ(service.uploads().back().body_size, 12u);  // "replay bytes", not shrunk
  }
}

// The layout in the file name comes from the finished status first, then from the job's
// preferences, then falls back to "default". In the first case the status says "split" and the
// preferences "full", and the file is named "split".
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
    // The first answer makes the client ask again; the files are listed in the second one only.
    service.set_statuses({{200, {{"status", "processing"}}},
                          {200, testing::done_status("c9", {"a.mp4"}, c.status_layout)}});
    Json outcome = run(t, c.prefs);
    ASSERT_EQ(outcome["status"], "done") << dump_line(outcome);
    std::string file = outcome["formatted"][0];
    EXPECT_THAT(file, HasSubstr("_obs_vertical_" + c.file_layout + ".mp4"));
    const std::string raw = outcome["raw"];
    // ElementsAre fixes the order and the number of lines, so a message logged twice or for every
    // poll would fail the test.
    EXPECT_THAT(t.logs(),
                ElementsAre("Vextrel: saved " + raw, "Vextrel: uploaded (3/30 this month)",
                            ::testing::StartsWith("Vextrel: clip c"), ::testing::EndsWith(" done"),
                            "Vextrel: formatted clip saved: " + file));
    EXPECT_TRUE(list_names(t.dirs().pending).empty());
    // The layout goes into the upload's query only when the preferences name one; the default is
    // left for the service to choose.
    EXPECT_EQ(service.uploads().back().query.count("layout"), c.prefs.contains("layout") ? 1u : 0u);
  }
  // A finished clip with no files is still a success: the list is empty and the log says "(none)".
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
    // The error key is present even when the service gives no text. For the plain "failed" status
    // the outcome holds null, while the log line ends after the colon with nothing behind it.
    EXPECT_EQ(dump_line(outcome),
              dump_line(Json{{"status", c.status["status"]},
                             {"raw", outcome["raw"]},
                             {"error", c.status.value("error", Json(nullptr))}}));
    EXPECT_EQ(t.logs().back(), c.log);
    EXPECT_TRUE(list_names(t.dirs().pending).empty());
    EXPECT_TRUE(list_names(t.dirs().formatted).empty());
  }
}

// Covers a job that was uploaded but not finished in time: its record carries the clip id, and
// that id is what lets the next pass carry on from the status poll.
TEST_F(Jobs, ATimedOutJobResumesFromItsClipIdWithoutUploadingAgain) {
  TestClient t(service.url());
  // A single "processing" answer serves for every poll, so the run can end only by giving up on
  // the wait.
  service.set_statuses({{200, {{"status", "processing"}}}});
  Json outcome = run(t);
  ASSERT_EQ(outcome["status"], "pending");
  Json job = read_json(outcome["pending"].get<std::string>());
  EXPECT_EQ(job["clip_id"], "c1");
  EXPECT_EQ(job["error"], "clip still processing; it will be fetched on the next start");

  service.put_file("a.mp4", "A");
  service.set_statuses({{200, testing::done_status("c1", {"a.mp4"})}});
  const int me_before = service.me_calls();
  auto outcomes = testing::records(t.client().retry_pending("", t.sleep()));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["status"], "done");
  EXPECT_EQ(service.uploads().size(), 1u);
  // The account is asked for its limits before an upload. Nothing is uploaded here, so the count
  // must stay as it was.
  EXPECT_EQ(service.me_calls(), me_before);
  EXPECT_EQ(service.status_polls().back(), "c1");
  EXPECT_TRUE(list_names(t.dirs().pending).empty());
}

// A clip the service has forgotten (its status answers 404) is uploaded again by the next pass,
// once; a second forgotten clip is parked as any other failure.
TEST_F(Jobs, AClipTheServiceForgotIsUploadedAgainOnce) {
  TestClient t(service.url());
  // The 404 stays in force for the first two runs, so the clip of the second upload is forgotten
  // just like that of the first.
  service.set_statuses({{404, {{"error", "not_found"}}}});
  Json outcome = run(t);
  ASSERT_EQ(outcome["status"], "pending");
  Json job = read_json(outcome["pending"].get<std::string>());
  // The id moves from "clip_id" to "forgotten_clip_id". Without a "clip_id" the next pass uploads
  // the raw clip again, and the remembered one tells it that this has happened before.
  EXPECT_FALSE(job.contains("clip_id"));
  EXPECT_EQ(job["forgotten_clip_id"], "c1");

  auto outcomes = testing::records(t.client().retry_pending("", t.sleep()));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["status"], "pending");
  EXPECT_EQ(service.uploads().size(), 2u);
  job = read_json(outcomes[0]["pending"].get<std::string>());
  EXPECT_EQ(job["clip_id"], "c2");  // kept: not uploaded a third time
  EXPECT_EQ(job["forgotten_clip_id"], "c1");

  // From here the service knows c2, so the third pass only has to ask about the id that was kept,
  // and the upload count stays at 2.
  service.put_file("a.mp4", "A");
  service.set_statuses({{200, testing::done_status("c2", {"a.mp4"})}});
  outcomes = testing::records(t.client().retry_pending("", t.sleep()));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["status"], "done");
  EXPECT_EQ(service.uploads().size(), 2u);
  EXPECT_EQ(service.status_polls().back(), "c2");
}

// Parks one job twice. The second failure must update the same record in place: same path, one
// more try and the newer error.
TEST_F(Jobs, ParkedAgainKeepsTheNameCountsTriesAndCutsTheError) {
  TestClient t(service.url());
  service.queue_upload({500, Json::object()});
  Json first = run(t);
  const std::string long_error(490, 'e');  // "HTTP 502: " makes the text 500 characters
  service.queue_upload({502, {{"error", long_error}}});
  auto again = testing::records(t.client().retry_pending("", t.sleep()));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["pending"], first["pending"]);
  Json job = read_json(first["pending"].get<std::string>());
  EXPECT_EQ(job["tries"], 2);
  // The record keeps the first 300 characters, here the 10 of "HTTP 502: " and 290 of the 490
  // letters, while the log line below has the text in full.
  EXPECT_EQ(job["error"], ("HTTP 502: " + long_error).substr(0, 300));
  EXPECT_EQ(t.logs().back(), "Vextrel: queued for retry (HTTP 502: " + long_error + ")");
  EXPECT_EQ(service.uploads().size(), 2u);
  // One account request for each of the two uploads: the limits are asked for again on a retry
  // that has to send the clip.
  EXPECT_EQ(service.me_calls(), 2);
  // The record is one line, keys in the order they were first set.
  std::string text = testing::read_file(first["pending"].get<std::string>());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  std::vector<std::string> keys;
  for (auto it = job.begin(); it != job.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ElementsAre("raw", "duration", "keep_last", "prefs", "created", "error", "tries"));
}

// The clip is 12 seconds long and 10 are wanted. With FFmpeg the client cuts it before sending and
// leaves keep_last empty, so the service does not trim a second time; without it the whole clip
// goes up with keep_last set to "10".
TEST_F(Jobs, TrimmedClipsAskNoServerTrim) {
  testing::make_clip(src.path() / "long.mp4", 12, {"-g", "25"});
  for (const std::string& ffmpeg : {testing::test_tool("ffmpeg"), std::string()}) {
    TestClient t(service.url());
    Json outcome =
        to_json(t.client().process((src / "long.mp4").string(), 10, "obs", {}, ffmpeg, t.sleep()));
    EXPECT_EQ(outcome["status"], "done");
    EXPECT_EQ(service.uploads().back().keep_last, ffmpeg.empty() ? "10" : "");
  }
}

// The later date is seeded first, so the order of the outcomes shows that a pass goes by record
// name and not by when the files were written.
TEST_F(Jobs, RetryPassOrderAndWhatItSkips) {
  TestClient t(service.url());
  seed_pending(t, "2024-02-01_obs_raw.mp4", "second");
  seed_pending(t, "2024-01-01_obs_raw.mp4", "first-");
  fs::path gone = seed_pending(t, "2023-12-01_obs_raw.mp4", "gone");
  // With its raw clip gone, this job has nothing to send: its record is removed and it yields no
  // outcome, which is why two are expected below.
  fs::remove(gone);
  const fs::path pending = t.dirs().pending;
  testing::write_file(pending / "notes.txt", "keep me");
  // A record cut off in the middle, as a broken write would leave it. It cannot be parsed, so it
  // is renamed to end in ".bad", which later passes do not pick up.
  testing::write_file(pending / "2023-11-01_obs_raw.mp4.json", R"({"raw": "/x", "dur)");
  fs::create_directories(pending / "2023-10-01_obs_raw.mp4.json");  // cannot be read as a file

  auto outcomes = testing::records(t.client().retry_pending("", t.sleep()));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_THAT(outcomes[0]["raw"].get<std::string>(), HasSubstr("2024-01-01"));
  EXPECT_THAT(outcomes[1]["raw"].get<std::string>(), HasSubstr("2024-02-01"));
  EXPECT_EQ(service.uploads()[0].body_size, 6u);
  EXPECT_EQ(list_names(pending),
            (std::vector<std::string>{"2023-10-01_obs_raw.mp4.json",
                                      "2023-11-01_obs_raw.mp4.json.bad", "notes.txt"}));
  EXPECT_EQ(testing::read_file(pending / "notes.txt"), "keep me");
  // A second pass finds nothing to do and does not touch the set-aside record.
  EXPECT_TRUE(testing::records(t.client().retry_pending("", t.sleep())).empty());
  EXPECT_EQ(list_names(pending).size(), 3u);
}

// Two clients work through one pending folder from two threads, and the claim on each journal
// entry has to decide which of them runs a job.
TEST_F(Jobs, TwoPassesAtOnceRunEachJobOnce) {
  TestClient a(service.url());
  Vextrel::Options o;
  o.api = service.url();
  // The second client gets a token store object of its own on the same file, so the two share what
  // is on disk and no store in memory.
  o.store = std::make_shared<TokenStore>((a.dir() / "device.json").string());
  o.root = a.root().string();
  o.log = [](const std::string&) {};
  Vextrel b(o);
  const int jobs = 12;
  // Each job gets a body of its own size, 100 to 111 bytes, so that an upload can be traced to its
  // job. The null "clip_id" must count as having none, or the job would be polled and not sent.
  for (int i = 0; i < jobs; ++i)
    seed_pending(a, "2024-01-" + std::to_string(10 + i) + "_obs_raw.mp4", std::string(100 + i, 'x'),
                 {{"clip_id", nullptr}});
  std::vector<Json> ran_a, ran_b;
  std::thread other([&] { ran_b = testing::records(b.retry_pending("", [](double) {})); });
  ran_a = testing::records(a.client().retry_pending("", [](double) {}));
  // ran_b is written by the other thread and may be read only after the join.
  other.join();
  EXPECT_EQ(ran_a.size() + ran_b.size(), static_cast<size_t>(jobs));
  std::set<size_t> sizes;
  for (const auto& up : service.uploads()) sizes.insert(up.body_size);
  // Both counts are needed: if one job were sent twice and another not at all, there would still
  // be 12 uploads, but only 11 different sizes.
  EXPECT_EQ(service.uploads().size(), static_cast<size_t>(jobs));
  EXPECT_EQ(sizes.size(), static_cast<size_t>(jobs));
  EXPECT_TRUE(list_names(a.dirs().pending).empty());
}

TEST_F(Jobs, AJobThatCannotBeParkedFailsAndKeepsItsRawClip) {
  TestClient t(service.url());
  service.queue_upload({500, Json::object()});
  StartedJob started =
      t.client().start_job((src / "replay.mp4").string(), 30, "obs", Json::object(), "");
  // Where the record would go, a folder has got in the way since the job began.
  const std::string name = clip_stamp(t.now()) + "_obs_raw.mp4";
  // The name is built from the client's clock, which must still show the moment start_job() used,
  // or the folder would not stand in the record's way. A file cannot take the place of a folder,
  // so parking fails and run_started() throws instead of returning an outcome.
  fs::create_directories(fs::path(t.dirs().pending) / (name + ".json"));
  EXPECT_ANY_THROW(t.client().run_started(std::move(started), "", t.sleep()));
  EXPECT_TRUE(fs::exists(fs::path(t.dirs().raw) / name));
  // The job's entry stays in flight; a later pass takes it up again.
  EXPECT_TRUE(fs::exists(fs::path(t.dirs().pending) / (name + ".json.run")));
}

}  // namespace
}  // namespace vextrel

namespace vextrel {
namespace {

// Jobs the account refuses for now (device unlinked or revoked, monthly limit
// used up) stay parked, and the pass stops at the first one.
TEST_F(Jobs, ARetryPassThatMeetsAnAccountRefusalKeepsEveryJobParked) {
  // The refusal comes from a different step in each case: the account request, the upload, or the
  // client itself before any request. The same 401 and 403 end a new clip's job, but a job that is
  // already parked must survive them.
  struct Case {
    const char* name;
    bool linked;
    FakeClipService::Answer me;
    std::optional<FakeClipService::Answer> upload;
    long status;
  } cases[] = {
      {"revoked", true, {401, {{"error", "revoked"}}}, std::nullopt, 401},
      {"limit used up", true, {200, Json::object()}, {{403, {{"error", "limit"}}}}, 403},
      {"not linked", false, {200, Json::object()}, std::nullopt, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A service for each case, so that the request count checked at the end starts from zero.
    FakeClipService svc;
    svc.set_me(c.me);
    if (c.upload) svc.queue_upload(*c.upload);
    TestClient t(svc.url(), c.linked);
    seed_pending(t, "2024-01-01_obs_raw.mp4", "first");
    seed_pending(t, "2024-01-02_obs_raw.mp4", "second");
    auto outcomes = testing::records(t.client().retry_pending("", t.sleep()));
    ASSERT_EQ(outcomes.size(), 1u);  // the pass stopped after the first refusal
    EXPECT_EQ(outcomes[0]["status"], "pending");
    const fs::path pending = t.dirs().pending;
    EXPECT_EQ(list_names(pending), (std::vector<std::string>{"2024-01-01_obs_raw.mp4.json",
                                                             "2024-01-02_obs_raw.mp4.json"}));
    Json first = read_json(pending / "2024-01-01_obs_raw.mp4.json");
    // The seeded records start at one try. The refused job goes to 2, and the second staying at 1
    // proves that the pass did not touch it.
    EXPECT_EQ(first["tries"], 2);
    EXPECT_THAT(first["error"].get<std::string>(),
                ::testing::StartsWith("HTTP " + std::to_string(c.status) + ":"));
    EXPECT_EQ(read_json(pending / "2024-01-02_obs_raw.mp4.json")["tries"], 1);
    // At most one and not exactly one, since the client that is not linked never asks.
    EXPECT_LE(svc.me_calls(), 1);
  }
}

// Rebuilds by hand what a killed process leaves: a partial raw clip and an entry still marked
// ".run" that nobody holds. The entry names the replay and the seconds wanted, which is all a pass
// needs to make the clip anew.
TEST_F(Jobs, AJobKilledWhileSavingItsRawClipIsMadeAgainFromTheReplay) {
  TestClient t(service.url());
  const fs::path raw = fs::path(t.dirs().raw) / "2024-01-01_10-00-00_obs_raw.mp4";
  testing::write_file(fs::path(t.dirs().raw) / "2024-01-01_10-00-00_obs_raw.part.mp4", "rep");
  testing::write_file(fs::path(t.dirs().pending) / "2024-01-01_10-00-00_obs_raw.mp4.json.run",
                      dump_line(Json{{"raw", raw.string()},
                                     {"prefs", {{"layout", "crop"}}},
                                     {"created", 1.5},
                                     {"src", (src / "replay.mp4").string()},
                                     {"seconds", 30},
                                     {"move", false}}));
  auto outcomes = testing::records(t.client().retry_pending("", t.sleep()));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["status"], "done");
  // The content comes from the replay; the leftover "rep" must be neither sent nor continued, and
  // the listing below shows that the partial file is gone as well.
  EXPECT_EQ(testing::read_file(raw), "replay bytes");
  EXPECT_EQ(list_names(t.dirs().raw), std::vector<std::string>{raw.filename().string()});
  ASSERT_EQ(service.uploads().size(), 1u);
  // No FFmpeg path was given, so nothing was trimmed here and the entry's 30 seconds are passed on
  // for the service to apply.
  EXPECT_EQ(service.uploads()[0].keep_last, "30");
  EXPECT_EQ(service.uploads()[0].query.at("layout"), "crop");
  EXPECT_TRUE(list_names(t.dirs().pending).empty());
  // Its replay gone as well, such a job can never be done: it is dropped, once.
  testing::write_file(
      fs::path(t.dirs().pending) / "2024-01-02_obs_raw.mp4.json.run",
      dump_line(Json{{"raw", (fs::path(t.dirs().raw) / "2024-01-02_obs_raw.mp4").string()},
                     {"prefs", Json::object()},
                     {"created", 1.5},
                     {"src", (src / "gone.mp4").string()},
                     {"seconds", 30}}));
  EXPECT_TRUE(testing::records(t.client().retry_pending("", t.sleep())).empty());
  EXPECT_TRUE(list_names(t.dirs().pending).empty());
  EXPECT_THAT(t.logs().back(), HasSubstr("is gone"));
}

// While a new clip's job waits to be run, its journal entry is held: a retry
// pass, in this process or another, leaves it alone.
TEST_F(Jobs, AStartedJobIsNotTakenByARetryPass) {
  TestClient t(service.url());
  StartedJob started = t.client().start_job((src / "replay.mp4").string(), 30, "obs", Json(), "");
  ASSERT_EQ(list_names(t.dirs().pending).size(), 1u);
  // The ".run" ending marks a job in flight. The ending alone does not keep a pass away, as an
  // entry whose owner has died is taken over; it is the entry held inside the started job that
  // does.
  EXPECT_THAT(list_names(t.dirs().pending)[0], ::testing::EndsWith(".mp4.json.run"));
  EXPECT_TRUE(testing::records(t.client().retry_pending("", t.sleep())).empty());
  EXPECT_TRUE(service.uploads().empty());
  // Moving the started job hands its journal entry to the run, which removes it when the clip is
  // done.
  Json outcome = to_json(t.client().run_started(std::move(started), "", t.sleep()));
  EXPECT_EQ(outcome["status"], "done");
  EXPECT_EQ(service.uploads().size(), 1u);
  EXPECT_TRUE(list_names(t.dirs().pending).empty());
}

// Clips the service keeps processing hold up neither a retry pass nor the new clip after it:
// a clip uploaded before is asked about once and parked again, and a pass starts no job after
// its time has run out.
TEST_F(Jobs, ARetryPassAsksAboutUploadedClipsOnceAndEndsInTime) {
  // Stays in force for the whole test, so no clip here ever finishes and each job ends up parked
  // again.
  service.set_statuses({{200, {{"status", "processing"}}}});
  TestClient t(service.url());
  for (const char* day : {"01", "02", "03"})
    seed_pending(t, std::string("2024-01-") + day + "_obs_raw.mp4", "clip",
                 {{"clip_id", std::string("old-") + day}});
  const double start = t.now();
  auto outcomes = testing::records(t.client().retry_pending("", t.sleep()));
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& o : outcomes) EXPECT_EQ(o["status"], "pending");
  EXPECT_EQ(service.status_polls(), (std::vector<std::string>{"old-01", "old-02", "old-03"}));
  EXPECT_EQ(t.now(), start);  // not one pause
  EXPECT_TRUE(service.uploads().empty());

  // Clips uploaded in the pass are waited for only as long as the pass has time left.
  TestClient u(service.url());
  // Seeded without a clip id, so the pass uploads the first one and waits for it. That wait uses
  // up the pass's time, and the second job is not started.
  seed_pending(u, "2024-02-01_obs_raw.mp4", "first");
  seed_pending(u, "2024-02-02_obs_raw.mp4", "second");
  const double begun = u.now();
  outcomes = testing::records(u.client().retry_pending("", u.sleep()));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["status"], "pending");
  // The bound is on the client's clock, with 5 seconds of leeway over the limit for the pass.
  EXPECT_LE(u.now() - begun, RETRY_PASS_SECONDS + 5);
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_THAT(u.logs().back(), HasSubstr("the other pending jobs wait for the next one"));
  EXPECT_EQ(read_json(fs::path(u.dirs().pending) / "2024-02-01_obs_raw.mp4.json")["clip_id"],
            "c1");
  // The next pass asks about the first once and sends the second.
  outcomes = testing::records(u.client().retry_pending("", u.sleep()));
  ASSERT_EQ(outcomes.size(), 2u);
  // The first job now has its id and is only polled, so the one new upload is the second job's.
  EXPECT_EQ(service.uploads().size(), 2u);
}

// Two raw clips never share a base name, however the scene is named: "…_obs_raw-2.mp4" and the
// scene "obs-2" would otherwise write their formatted clips and sidecars over each other.
TEST_F(Jobs, NewJobsNeverShareABaseName) {
  TestClient t(service.url());
  std::vector<std::string> bases;
  // The started jobs are kept until all three exist, so every name must be chosen while the
  // earlier jobs are still open.
  std::vector<StartedJob> started;
  for (const char* scene : {"obs", "obs", "obs-2"}) {
    started.push_back(t.client().start_job((src / "replay.mp4").string(), 30, scene, Json(), ""));
    bases.push_back(clip_base_name(started.back().job.raw));
  }
  // A set drops duplicates, so three entries mean three different base names.
  EXPECT_EQ(std::set<std::string>(bases.begin(), bases.end()).size(), 3u)
      << bases[0] << " " << bases[1] << " " << bases[2];
  for (auto& s : started) EXPECT_EQ(to_json(t.client().run_started(std::move(s), "", t.sleep()))["status"], "done");
}

TEST(TricklingService, NoExchangeLastsForEver) {
  // One byte every 50 ms: a 400-byte answer would take 20 s, but each byte
  // comes well within the time-out for data, so only a bound on the whole
  // exchange ends it.
  testing::LoopbackHttpServer server;
  server.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       // Returning false ends the answer, either at 400 bytes or
                                       // once the client has hung up; without the second check the
                                       // handler would go on after the client gave up.
                                       if (offset >= 400 || !sink.is_writable()) return false;
                                       std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                       // The body is 399 spaces and one opening brace, so even if
                                       // it were read to the end it would not parse as JSON.
                                       return sink.write(offset + 1 < 400 ? " " : "{", 1);
                                     });
  });
  server.start();
  TestClient t(server.url(), true, /*transfer_timeout=*/0.5);
  EXPECT_THROW(VextrelTestAccess::req(t.client(), "GET", "/api/addon/me", std::nullopt, true, 0.5), NetworkError);
  // The server answers any GET path in the same slow way, so the download runs into the same
  // bound; no partial file may be left in the formatted folder.
  Json status = {{"status", "done"}, {"clip_id", "c"}, {"clips", {{{"download_url", "/f/x"}}}}};
  EXPECT_THROW(t.client().download(status, (fs::path(t.dirs().raw) / "a_raw.mp4").string(), "x"),
               NetworkError);
  EXPECT_TRUE(list_names(t.dirs().formatted).empty());
  server.stop();
}

TEST(DownloadCheck, OnlyACompleteVideoCountsAsAClip) {
  if (!which("ffprobe")) GTEST_SKIP() << "needs ffprobe";
  testing::TempDir media;
  // With faststart the index is at the front of the file, so the first half still opens as a
  // video. A check that read only the header would accept it.
  testing::make_clip(media / "v.mp4", 2, {"-movflags", "+faststart"});
  const std::string video = testing::read_file(media / "v.mp4");
  // Without a Content-Length the body ends when the connection closes, so HTTP itself cannot tell
  // half a file from a whole one and the content has to be checked.
  auto unsized = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: close\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string reply;
    bool clip;
  } cases[] = {
      {"text from a foreign host", RawHttpServer::reply(200, "<html>hello</html>", "text/html"),
       false},
      {"cut short, no length", unsized(video.substr(0, video.size() / 2)), false},
      {"whole, no length", unsized(video), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const RawRequest&) { return RawReply{c.reply, {}, false}; });
    TestClient t(server.url(), true, 300, /*check_downloads=*/true);
    Json status = {{"status", "done"}, {"clip_id", "c"}, {"clips", {{{"download_url", "/f"}}}}};
    const std::string raw = (fs::path(t.dirs().raw) / "a_raw.mp4").string();
    if (c.clip) {
      auto files = t.client().download(status, raw, "x");
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(testing::read_file(files[0]), video);
    } else {
      EXPECT_THROW(t.client().download(status, raw, "x"), NetworkError);
      EXPECT_TRUE(list_names(t.dirs().formatted).empty());
    }
  }
}

// A packaged install may have no ffprobe on the search path: the one beside its FFmpeg checks
// the downloads, as it measures the replays.
TEST(DownloadCheck, TheFfprobeBesideThePackagedFfmpegChecksToo) {
  // Looked up before PATH is replaced further down; the clip, too, has to be made while the real
  // tools can still be found.
  const auto ffprobe = which("ffprobe");
  if (!ffprobe) GTEST_SKIP() << "needs ffprobe";
  testing::TempDir media, tools, nothing;
  testing::make_clip(media / "v.mp4", 2, {"-movflags", "+faststart"});
  const std::string video = testing::read_file(media / "v.mp4");
  testing::link_or_copy(*ffprobe, tools / executable_file_name("ffprobe"));
  // An empty file is enough: FFmpeg is not run here, and its path serves only to show which folder
  // to look in.
  testing::write_file(tools / executable_file_name("ffmpeg"), "");
  RawHttpServer server([&](const RawRequest&) {
    return RawReply{"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: close\r\n\r\n" +
                        video.substr(0, video.size() / 2),
                    {},
                    false};
  });
  TestClient t(server.url(), true, 300, /*check_downloads=*/true);
  testing::ScopedEnv path("PATH", nothing.path().string());
  // Guards the premise: were an ffprobe still on the search path, the test would pass without the
  // one beside FFmpeg being used.
  ASSERT_FALSE(which("ffprobe"));
  Json status = {{"status", "done"}, {"clip_id", "c"}, {"clips", {{{"download_url", "/f"}}}}};
  const std::string raw = (fs::path(t.dirs().raw) / "a_raw.mp4").string();
  // The server sends the first half of the video, so the throw shows that the neighbouring ffprobe
  // was found and did the check.
  EXPECT_THROW(
      t.client().download(status, raw, "x", (tools / executable_file_name("ffmpeg")).string()),
      NetworkError);
  EXPECT_TRUE(list_names(t.dirs().formatted).empty());
}

}  // namespace
}  // namespace vextrel
