// The facecam rectangle of a clip job: kept in its record and sent as the upload's "facecam"
// key to an account that offers the facecam layout, never to one that does not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/jobs_fixture.h"
#include "support/clip_service.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_client/service.h"
#include "vextrel_client/vextrel.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

using ::testing::ElementsAre;
using testing::TestClient;

// The right edge is 0.75 + 0.25 = 1, exactly the canvas edge. The y of 1/30 has no finite decimal
// form, so a value rounded for the upload can be told apart from the full double kept in a record.
const FacecamRect FACECAM{0.75, 1.0 / 30, 0.25, 0.3};
const char* FACECAM_TEXT = "0.75,0.0333333,0.25,0.3";

// Builds the account answer around the given layouts, which may be of any JSON type so that
// malformed ones can be tried too. The limit is 95 * 1048576 bytes.
Json account(Json layouts) {
  return Json{{"login", "tester"},
              {"layouts", std::move(layouts)},
              {"limits", Json{{"max_bytes", 99614720}}}};
}

class FacecamJobs : public Jobs {
 protected:
  // Runs a whole job, from the replay to the upload, for the last 30 seconds. Leaving the argument
  // out sends FACECAM; std::nullopt makes a job with no rectangle.
  Json run_with_facecam(TestClient& t, const std::optional<FacecamRect>& facecam = FACECAM) {
    return to_json(t.client().process((src / "replay.mp4").string(), 30, "obs", Json::object(), "",
                                      t.sleep(), false, facecam));
  }
};

// An entry counts if it is the text itself or an object whose id or name matches. Layouts that are
// a bare string, a missing list and an account that is not an object give false instead of
// throwing.
TEST(OffersLayout, ReadsTextsAndObjectsOfTheAccountsLayouts) {
  EXPECT_TRUE(offers_layout(account({"split", "facecam"}), "facecam"));
  EXPECT_TRUE(offers_layout(account({Json{{"id", "facecam"}}}), "facecam"));
  EXPECT_TRUE(offers_layout(account({Json{{"name", "facecam"}}}), "facecam"));
  EXPECT_FALSE(offers_layout(account({"split", "fit"}), "facecam"));
  // The id decides when both are there: the name "facecam" does not help an entry whose id is
  // "split".
  EXPECT_FALSE(offers_layout(account({Json{{"id", "split"}, {"name", "facecam"}}}), "facecam"));
  EXPECT_FALSE(offers_layout(account("facecam"), "facecam"));
  EXPECT_FALSE(offers_layout(Json{{"login", "tester"}}, "facecam"));
  EXPECT_FALSE(offers_layout(Json::array(), "facecam"));
}

TEST_F(FacecamJobs, TheKeyGoesToAnAccountThatOffersTheLayout) {
  TestClient t(service.url());
  service.set_me({200, account({"split", "facecam"})});
  EXPECT_EQ(run_with_facecam(t)["status"], "done");
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.uploads()[0].query.at("facecam"), FACECAM_TEXT);
  // The query map above holds the decoded value; the raw target shows that the commas travel as
  // %2C.
  EXPECT_THAT(service.uploads()[0].target, ::testing::HasSubstr("facecam=0.75%2C"));
  EXPECT_EQ(service.me_calls(), 1);  // the account asked for the upload limit says it
}

// Four jobs run in turn against changing accounts: one with other layouts, one with no list, then
// two that offer the layout but lack a usable rectangle. The last one reaches 0.5 + 0.6 = 1.1,
// past the right edge, and its job still succeeds.
TEST_F(FacecamJobs, NoKeyWithoutTheLayoutOrWithoutARectangle) {
  TestClient t(service.url());
  service.set_me({200, account({"split", "fit"})});
  EXPECT_EQ(run_with_facecam(t)["status"], "done");
  service.set_me({200, Json{{"login", "tester"}}});
  EXPECT_EQ(run_with_facecam(t)["status"], "done");
  service.set_me({200, account({"facecam"})});
  EXPECT_EQ(run_with_facecam(t, std::nullopt)["status"], "done");
  // A rectangle that is not on the canvas is not kept.
  EXPECT_EQ(run_with_facecam(t, FacecamRect{0.5, 0, 0.6, 1})["status"], "done");
  // The count comes first, because the loop below would pass without checking anything if no
  // upload had been made.
  ASSERT_EQ(service.uploads().size(), 4u);
  for (const auto& upload : service.uploads()) EXPECT_EQ(upload.query.count("facecam"), 0u);
}

TEST_F(FacecamJobs, AParkedJobKeepsItsRectangleForTheRetry) {
  TestClient t(service.url());
  service.set_me({200, account({"facecam"})});
  // One 503 is queued, so the first upload fails and parks the job, while the retry further down
  // gets the service's normal answer.
  service.queue_upload({503, Json::object()});
  Json first = run_with_facecam(t);
  ASSERT_EQ(first["status"], "pending");
  // For a parked job, "pending" holds the path of its record file.
  const std::string parked = first["pending"].get<std::string>();
  Json record = parse_json(testing::read_file(parked));
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // ElementsAre compares the order as well: the rectangle follows the fields written at creation
  // and comes before the error and the count of tries.
  EXPECT_THAT(keys, ElementsAre("raw", "duration", "keep_last", "prefs", "created", "facecam",
                                "error", "tries"));
  // The record keeps the numbers in full, not the six-digit text of the upload.
  EXPECT_EQ(record["facecam"], facecam_json(FACECAM));

  auto again = testing::records(t.client().retry_pending("", t.sleep()));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["status"], "done");
  ASSERT_EQ(service.uploads().size(), 2u);
  EXPECT_EQ(service.uploads()[0].query.at("facecam"), FACECAM_TEXT);
  EXPECT_EQ(service.uploads()[1].query.at("facecam"), FACECAM_TEXT);
}

// A process that died while saving the raw clip left its job's first record; the pass that
// takes the job over sends the same rectangle, whether the raw clip was still being written
// (made again from the replay) or already complete.
TEST_F(FacecamJobs, AJobTakenOverAfterACrashKeepsItsRectangle) {
  TestClient t(service.url());
  service.set_me({200, account({"facecam"})});
  // The unfinished case has no raw file at all, so the clip has to be made again from src, seconds
  // and move. In the complete case the file already lies in the raw folder.
  for (const bool raw_complete : {false, true}) {
    SCOPED_TRACE(raw_complete ? "raw clip complete" : "raw clip unfinished");
    const std::string name = raw_complete ? "2024-01-02_10-00-00_obs_raw.mp4"
                                          : "2024-01-01_10-00-00_obs_raw.mp4";
    const fs::path raw = fs::path(t.dirs().raw) / name;
    if (raw_complete) testing::write_file(raw, "replay bytes");
    // The record is named after the raw clip with ".json.run" added, and is written by hand to
    // stand for what the dead process left behind.
    testing::write_file(fs::path(t.dirs().pending) / (name + ".json.run"),
                        dump_line(Json{{"raw", raw.string()},
                                       {"prefs", Json::object()},
                                       {"created", 1.5},
                                       {"facecam", facecam_json(FACECAM)},
                                       {"src", (src / "replay.mp4").string()},
                                       {"seconds", 30},
                                       {"move", false}}));
    // Both passes share one service, so the uploads are counted from here: the first pass goes
    // from 0 to 1, the second from 1 to 2.
    const std::size_t before = service.uploads().size();
    auto outcomes = testing::records(t.client().retry_pending("", t.sleep()));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0]["status"], "done");
    ASSERT_EQ(service.uploads().size(), before + 1);
    EXPECT_EQ(service.uploads().back().query.at("facecam"), FACECAM_TEXT);
  }
}

TEST_F(FacecamJobs, AJobWithoutARectangleKeepsItsRecordAsBefore) {
  TestClient t(service.url());
  service.set_me({200, account({"facecam"})});
  service.queue_upload({503, Json::object()});
  Json first = run_with_facecam(t, std::nullopt);
  Json record = parse_json(testing::read_file(first["pending"].get<std::string>()));
  // The key must be absent, not null: contains() is also true for a key that holds null.
  EXPECT_FALSE(record.contains("facecam"));
}

}  // namespace
}  // namespace vextrel
