/*
 * Runs the --process command inside the test process, with a temporary replay file and a fake clip
 * service, and checks the JSON event lines it prints together with its exit status. A test builds
 * a TestClient on the fixture's service, hands it to run_cli and gets back the status and the
 * parsed events. The service keeps its scripted answers and received uploads for the length of a
 * test, so answers are set before the run and uploads are read after it. Two runs share a queue of
 * pending clips when they are given the same TestClient.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/clip_service.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_desktop/cli.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vextrel::testing::FakeClipService;
using vextrel::testing::list_names;
using vextrel::testing::TempDir;
using vextrel::testing::TestClient;

// Splits the output at line feeds and parses each piece as one event. No output gives an empty
// vector, which is why tests check the size before they index.
std::vector<Json> events_of(const std::string& out) {
  std::vector<Json> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) events.push_back(parse_json(line));
  return events;
}

struct ProcessCommand : ::testing::Test {
  FakeClipService service;
  TempDir src;
  void SetUp() override { vextrel::testing::write_file(src / "replay.mp4", "replay bytes"); }

  // The output is collected in a string and parsed once run has returned, so the events come back
  // in the order they were printed.
  std::pair<int, std::vector<Json>> run_cli(TestClient& t, std::vector<std::string> args) {
    std::ostringstream out;
    CliDeps deps;
    deps.client = t.shared();
    deps.out = &out;
    deps.ffmpeg = "";  // no FFmpeg: replays are copied whole
    deps.sleep = t.sleep();
    int rc = run(args, deps);
    return {rc, events_of(out.str())};
  }
  std::vector<std::string> process_args(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--process", (src / "replay.mp4").string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST_F(ProcessCommand, PreChecksComeFirst) {
  // The false makes a client without a device record, so the first run below breaks both
  // pre-checks at once.
  TestClient unlinked(service.url(), false);
  auto [rc, events] = run_cli(unlinked, {"--process", (src / "missing.mp4").string()});
  EXPECT_EQ(rc, 1);
  ASSERT_EQ(events.size(), 1u);
  // The client is unlinked here as well, yet the missing file is what gets reported: the file
  // check comes before the link check.
  EXPECT_EQ(dump_line(events[0]), R"({"event": "error", "error": "replay file not found"})");

  std::tie(rc, events) = run_cli(unlinked, process_args());
  EXPECT_EQ(rc, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dump_line(events[0]),
            R"({"event": "error", "error": "not connected", "relink": true})");
  // Both refusals come before any work: the service was not asked about the account, no raw clip
  // was stored and the replay is unchanged.
  EXPECT_EQ(service.me_calls(), 0);
  EXPECT_TRUE(list_names(unlinked.dirs().raw).empty());
  EXPECT_EQ(vextrel::testing::read_file(src / "replay.mp4"), "replay bytes");
}

TEST_F(ProcessCommand, SecondsAreClampedAndPreferencesPassedWhenGiven) {
  // A length is held between 10 and 120 seconds, so 5 and 0 become 10 and 500 becomes 120; without
  // the option it is 60.
  struct Case {
    std::vector<std::string> more;
    std::string keep_last;
    std::string query;
  } cases[] = {
      {{"--seconds", "5"}, "10", "source=obs"},
      {{"--seconds", "0"}, "10", "source=obs"},
      {{"--seconds", "500"}, "120", "source=obs"},
      {{}, "60", "source=obs"},
      {{"--layout", "", "--style", "bold", "--font", "Inter"},
       "60",
       "style=bold&font=Inter&source=obs"},
  };
  // The service outlives the loop and gathers the uploads of all cases, so back() picks the one
  // made by the current case.
  for (const auto& c : cases) {
    TestClient t(service.url());
    auto [rc, events] = run_cli(t, process_args(c.more));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(service.uploads().back().keep_last, c.keep_last);
    // The whole target is compared, so the order of the parameters counts too. An empty --layout
    // must leave no parameter behind, not "layout=".
    EXPECT_EQ(service.uploads().back().target, "/api/addon/clips?" + c.query);
  }
}

TEST_F(ProcessCommand, AGoodRunPrintsSavedUploadedAndDone) {
  service.put_file("a.mp4", "A");
  service.set_statuses(
      {{200, {{"status", "processing"}}}, {200, vextrel::testing::done_status("c1", {"a.mp4"})}});
  TestClient t(service.url());
  auto [rc, events] = run_cli(t, process_args());
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(events.size(), 3u);
  // The raw clip's name is made during the run, so it is read from the done event and then used to
  // build the expected first and last lines.
  const std::string raw = events[2]["raw"];
  EXPECT_THAT(fs::path(raw).filename().string(), ::testing::EndsWith("_obs_raw.mp4"));
  EXPECT_EQ(dump_line(events[0]),
            dump_line(Json{{"event", "log"}, {"message", "Vextrel: saved " + raw}}));
  EXPECT_EQ(dump_line(events[1]),
            R"J({"event": "log", "message": "Vextrel: uploaded (3/30 this month)"})J");
  // The formatted name is the raw stem without its last four characters, "_raw", plus the layout
  // suffix: "X_obs_raw" gives "X_obs_vertical_split.mp4".
  EXPECT_EQ(dump_line(events[2]),
            dump_line(Json{
                {"event", "done"},
                {"raw", raw},
                {"formatted",
                 {fs::path(t.dirs().formatted) / (fs::path(raw).stem().string().substr(
                                                      0, fs::path(raw).stem().string().size() - 4) +
                                                  "_vertical_split.mp4")}}}));
}

// GCC 12 at -O2 warns about the JSON members of this aggregate table (a known
// false positive of the library's destructor); the values are all initialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(ProcessCommand, OutcomesDecideTheExitStatus) {
  // A clip that ends in review, fails or is refused exits with 1. A server error leaves the clip
  // pending for a later retry, which counts as success and exits with 0.
  struct Case {
    FakeClipService::Answer upload;
    Json status;
    std::string event;
    int rc;
  } cases[] = {
      {{201, {{"clip_id", "c1"}}}, {{"status", "needs_review"}, {"error", "x"}}, "needs_review", 1},
      {{201, {{"clip_id", "c1"}}}, {{"status", "failed"}}, "failed", 1},
      {{403, {{"error", "no"}}}, Json(), "error", 1},
      {{500, Json::object()}, Json(), "pending", 0},
  };
  for (const auto& c : cases) {
    TestClient t(service.url());
    service.queue_upload(c.upload);
    // A null status marks the cases whose upload is not accepted, so no clip status needs
    // scripting for them.
    if (!c.status.is_null()) service.set_statuses({{200, c.status}});
    auto [rc, events] = run_cli(t, process_args());
    EXPECT_EQ(rc, c.rc) << c.event;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], c.event);
    // The refusal's HTTP status is passed on in the event, beside the error.
    if (c.event == "error") {
      EXPECT_EQ(events.back()["http"], 403);
    }
  }
}
#pragma GCC diagnostic pop

// The new replay's raw clip is saved first, so that a long queue never delays
// it; then the retry pass runs, then the new clip's job.
TEST_F(ProcessCommand, TheNewRawClipIsSavedBeforeTheRetryPassRuns) {
  // Both runs use this one client, so the clip parked by the first is still in the pending folder
  // when the second starts.
  TestClient t(service.url());
  // One 503 is queued, so it meets the first upload; the later ones get the service's normal
  // answer.
  service.queue_upload({503, {}});
  auto [rc1, first] = run_cli(t, process_args());
  EXPECT_EQ(rc1, 0);
  EXPECT_EQ(first.back()["event"], "pending");
  const std::string parked_raw = first.back()["raw"];
  auto [rc2, second] = run_cli(t, process_args());
  EXPECT_EQ(rc2, 0);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_THAT(second[0]["message"].get<std::string>(), ::testing::StartsWith("Vextrel: saved "));
  EXPECT_EQ(second[1]["message"], "Vextrel: uploaded (3/30 this month)");  // the parked clip
  EXPECT_EQ(second[2]["message"], "Vextrel: uploaded (3/30 this month)");  // the new one
  EXPECT_EQ(second[3]["event"], "done");
  // Both runs were given the same replay file, yet each stored a raw clip under its own name, so
  // the second did not overwrite the parked one.
  EXPECT_NE(second[3]["raw"], parked_raw);
  // Three uploads: the one answered with 503, its retry, and the new clip.
  ASSERT_EQ(service.uploads().size(), 3u);
  EXPECT_TRUE(list_names(t.dirs().pending).empty());
}

TEST_F(ProcessCommand, AReplayThatCannotBeSavedEndsWithAnErrorEvent) {
  TestClient t(service.url());
  // A folder takes the place of the replay. The wording of the error is left open; what counts is
  // a single error event with some text and no raw clip left behind.
  fs::create_directories(src / "a-folder");
  auto [rc, events] = run_cli(t, {"--process", (src / "a-folder").string()});
  EXPECT_EQ(rc, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "error");
  EXPECT_FALSE(events[0]["error"].get<std::string>().empty());
  EXPECT_TRUE(list_names(t.dirs().raw).empty());
}

}  // namespace
}  // namespace vextrel::desktop
