// The facecam layout: the upload's `facecam` key, the stored rectangle (also in databases of
// the version before it), the frames it makes with real FFmpeg and its fall-back to blur.
#include "vextrel_service/facecam.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <regex>
#include <string>

#include "service_fixture.h"
#include "service_helpers.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_service/formatter.h"
#include "vextrel_service/store.h"

namespace vextrel::service {
namespace {

using namespace std::chrono_literals;
using vextrel::service::testing::body_of;
using vextrel::service::testing::probe_video;
using vextrel::service::testing::ServiceTest;
using vextrel::testing::TempDir;

// Follows a facecam rectangle from its text form to the finished picture. The first tests check
// the parsing and the arithmetic for the cam's band and the gameplay window without a service. A
// hand-made older database then shows that stored clips survive the added column. The remaining
// tests go through a running service: they link a device for its token, upload with a query, and
// read the clip's status. Those that need a finished clip call wait_idle before they read it.
TEST(Facecam, TheRectangleIsFourFractionsInsideTheFrame) {
  struct Case {
    std::string text;
    bool good;
  } cases[] = {
      {"0.75,0,0.25,0.3333", true},
      {"0,0,1,1", true},
      {".5,.5,.5,.5", true},
      {"0.5,0.5,0.5000004,0.5", true},  // a client's rounding past the edge
      {"", false},
      {"0.1,0.2,0.3", false},
      {"0.1,0.2,0.3,0.4,0.5", false},
      {"0.1,0.2,0.3,", false},
      {"a,b,c,d", false},
      {"-0.1,0,0.5,0.5", false},
      {"+0.1,0,0.5,0.5", false},
      {"1e-1,0,0.5,0.5", false},
      {"nan,0,0.5,0.5", false},
      {"0.1, 0,0.5,0.5", false},
      {"0..1,0,0.5,0.5", false},
      {"0,0,0,0.5", false},
      {"0,0,0.5,0", false},
      {"0.6,0,0.5,0.5", false},
      {"0,0.5,0.5,0.6", false},
      {"0,0,1.5,1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto box = parse_facecam(c.text);
    EXPECT_EQ(box.has_value(), c.good);
    if (box) {
      // 0.5 + 0.5000004 is accepted although it passes 1, so the parser must trim the rectangle
      // back into the frame, while 0.6 + 0.5 is too far out and gives no rectangle.
      EXPECT_LE(box->x + box->w, 1.0);
    }
  }
  auto box = parse_facecam("0.75,0,0.25,0.5");
  ASSERT_TRUE(box);
  // Exact comparison works here because 0.75 and 0.5 have exact binary forms.
  EXPECT_EQ(box->x, 0.75);
  EXPECT_EQ(box->h, 0.5);
}

TEST(Facecam, TheBandIsTheRectanglesShapeAtFullWidthBetweenAQuarterAndFortyFivePercent) {
  const std::pair<int, int> hd{1920, 1080};
  EXPECT_EQ(facecam_band({0.75, 0, 0.25, 0.25}, hd), 608);            // 480x270 at 1080 wide
  EXPECT_EQ(facecam_band({0.75, 0, 0.25, 0.1}, hd), 480);             // flatter: a quarter
  EXPECT_EQ(facecam_band({0.75, 0, 0.25, 0.5}, hd), 864);             // taller: 45 %
  EXPECT_EQ(facecam_band({0.75, 0, 0.25, 0.25}, std::nullopt), 608);  // taken as 16:9
}

// The arguments are the window's width and the cam's left and right edges, as fractions of the
// frame. A centred window of 0.5 covers 0.25 to 0.75, so a cam from 0.7 pushes it left to start at
// 0.2. A cam from 0.4 to 0.6 leaves only 0.4 on either side, too little for the window, which then
// stays centred. A window of the full width can only start at 0.
TEST(Facecam, TheGameplayWindowMovesTheLeastThatLeavesTheCamOut) {
  EXPECT_DOUBLE_EQ(gameplay_window_start(0.5, 0.8, 1.0), 0.25);  // centred misses it
  EXPECT_DOUBLE_EQ(gameplay_window_start(0.5, 0.7, 1.0), 0.2);   // ends where it starts
  EXPECT_DOUBLE_EQ(gameplay_window_start(0.5, 0.0, 0.3), 0.3);   // starts where it ends
  EXPECT_DOUBLE_EQ(gameplay_window_start(0.5, 0.4, 0.6), 0.25);  // in the middle: centred
  EXPECT_DOUBLE_EQ(gameplay_window_start(1.0, 0.8, 1.0), 0.0);
}

// A database of the version before the rectangle was kept opens, keeps its clips, and takes
// clips with one.
TEST(Facecam, AnOlderDatabaseGainsTheColumnAndKeepsItsClips) {
  TempDir dir;
  const auto file = dir.path() / "service.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
  // This clips table has no facecam column, and user_version 1 marks the schema as the older one.
  const char* old = R"sql(
CREATE TABLE clips (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, device_id TEXT NOT NULL,
  status TEXT NOT NULL, error TEXT NOT NULL DEFAULT '', layout TEXT NOT NULL,
  style TEXT NOT NULL, font TEXT NOT NULL, source TEXT NOT NULL, keep_last INTEGER NOT NULL,
  bytes INTEGER NOT NULL, created REAL NOT NULL, updated REAL NOT NULL);
CREATE TABLE usage (month TEXT PRIMARY KEY, clips INTEGER NOT NULL);
INSERT INTO clips (id, device_id, status, layout, style, font, source, keep_last, bytes,
  created, updated) VALUES ('old', 'd', 'done', 'crop', 'plain', '', '', 0, 10, 1, 2);
PRAGMA user_version = 1;
)sql";
  ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // The raw connection is closed first, so that Store opens the file with no other user of it.
  sqlite3_close(db);

  Store store(file);
  auto kept = store.clip("old");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->layout, "crop");
  // A row from before the column reads as empty text, which means no rectangle.
  EXPECT_EQ(kept->facecam, "");
  Clip clip;
  clip.id = "new";
  clip.device_id = "d";
  clip.status = "queued";
  clip.layout = "facecam";
  clip.facecam = "0.75,0,0.25,0.3";
  int used = 0;
  ASSERT_TRUE(store.add_clip(clip, "2024-01", 10, used));
  EXPECT_EQ(store.clip("new")->facecam, "0.75,0,0.25,0.3");
  // A second Store on the same file must find the schema already upgraded and leave the new row
  // unchanged.
  EXPECT_EQ(Store(file).clip("new")->facecam, "0.75,0,0.25,0.3");  // opened again: as it is
}

TEST_F(ServiceTest, TheFacecamKeyIsCheckedBeforeTheBodyIsRead) {
  start();
  const std::string token = link()["device_token"];
  const std::string bad[] = {"0.1,0.2,0.3", "a,b,c,d",        "0.9,0,0.2,0.5",
                             "0,0,0,0.5",   "-0.1,0,0.5,0.5", "0.1,0.1,0.1,0.1,0.1"};
  for (const auto& v : bad) {
    SCOPED_TRACE(v);
    auto r = upload(token, "x", "?layout=facecam&facecam=" + v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    const std::string error = body_of(r).value("error", "");
    // The message has to begin with the expected form and quote the rejected value, so the sender
    // can see what arrived.
    EXPECT_EQ(error.rfind("facecam must be X,Y,W,H", 0), 0u) << error;
    EXPECT_NE(error.find("\"" + v + "\""), std::string::npos) << error;
  }
  auto me = body_of(client->Get("/api/addon/me", bearer(token)));
  // Refused uploads must not count towards the month's use.
  EXPECT_EQ(me["used_this_month"], 0);
  EXPECT_NE(std::find(me["layouts"].begin(), me["layouts"].end(), "facecam"), me["layouts"].end());

  // A good rectangle is taken (with any layout), and the layout says what the clip is made with.
  struct Case {
    // made is the layout the clip is really formatted with, which differs from the requested one
    // when facecam comes without a rectangle. An empty Json is null, the value expected when there
    // is nothing to explain.
    std::string query, made;
    Json note;
  } cases[] = {
      {"?layout=facecam&facecam=0.75,0,0.25,0.3333", "facecam", Json()},
      {"?layout=facecam", "blur", std::string(NO_FACECAM_NOTE)},
      {"?layout=crop&facecam=0,0,1,1", "crop", Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The body is no video, so the layout fields checked below have to come from the request and
    // not from a finished clip.
    auto r = upload(token, "not yet formatted", c.query);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    Json st = status(token, body_of(r)["clip_id"]);
    // layout keeps what was asked for, even in the row where made_with_layout says blur.
    EXPECT_EQ(st["layout"], c.query.find("crop") == std::string::npos ? "facecam" : "crop");
    EXPECT_EQ(st["made_with_layout"], c.made);
    EXPECT_EQ(st["layout_note"], c.note);
  }
}

TEST_F(ServiceTest, TheFacecamLayoutWithoutARectangleIsMadeWithBlurAndSaysSo) {
  start();
  const std::string token = link()["device_token"];
  auto r = upload(token, clip_bytes(), "?layout=facecam");
  ASSERT_TRUE(r && r->status == 201);
  ASSERT_TRUE(service->wait_idle(180s));
  Json st = status(token, body_of(r)["clip_id"]);
  ASSERT_EQ(st["status"], "done") << st.dump();
  EXPECT_EQ(st["layout"], "facecam");
  EXPECT_EQ(st["made_with_layout"], "blur");
  // The note is spelled out here rather than taken from NO_FACECAM_NOTE, so a change to the
  // wording that users see fails the test.
  EXPECT_EQ(st["layout_note"], "no facecam position was sent; made with blur");
  EXPECT_EQ(st["clips"].size(), 1u);
}

// A blue picture with a red facecam in its top right corner: the top band is the cam, the
// gameplay below is blue only, the cam left out of it.
TEST_F(ServiceTest, TheFacecamLayoutPutsTheCamAboveTheGameplay) {
  TempDir work;
  const auto source = work.path() / "cam.mp4";
  ProcessOptions o;
  o.timeout = 120;
  // The red 80x60 box sits at x 240 of a 320x180 picture, which as fractions is 240/320 = 0.75, 0,
  // 80/320 = 0.25 and 60/180 = 0.33333, the rectangle sent with the upload.
  auto made = run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "color=c=blue:s=320x180:r=10:d=2[bg];color=c=red:s=80x60:r=10:d=2[cam];"
                           "[bg][cam]overlay=240:0[out0]",
                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f",
                           "mp4", source.string()},
                          o);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  start();
  const std::string token = link()["device_token"];
  auto r = upload(token, vextrel::testing::read_file(source),
                  "?layout=facecam&style=title&facecam=0.75,0,0.25,0.33333");
  ASSERT_TRUE(r && r->status == 201) << (r ? r->body : "");
  ASSERT_TRUE(service->wait_idle(180s));
  Json st = status(token, body_of(r)["clip_id"]);
  ASSERT_EQ(st["status"], "done") << st.dump();
  EXPECT_EQ(st["made_with_layout"], "facecam");
  EXPECT_TRUE(st["layout_note"].is_null());
  auto file = client->Get(st["clips"][0]["download_url"].get<std::string>().c_str());
  ASSERT_TRUE(file && file->status == 200);
  const auto clip = work.path() / "got.mp4";
  vextrel::testing::write_file(clip, file->body);
  auto info = probe_video(clip);
  EXPECT_EQ(info.width, 1080);
  EXPECT_EQ(info.height, 1920);
  // 80x60 at full width: a band of 810 rows, the gameplay in the 1110 below.
  const auto red = [](const std::array<double, 3>& c) {
    return c[0] > 200 && c[1] < 50 && c[2] < 50;
  };
  const auto blue = [](const std::array<double, 3>& c) {
    return c[2] > 200 && c[0] < 50 && c[1] < 50;
  };
  // The blocks lie near the corners of both areas and keep clear of the seam at row 810: those at
  // 760 end above it, those at 830 start below it. The one at 1040,830 shows whether the gameplay
  // window moved. A full-height cut for 1080x1110 is about 175 source pixels wide, and centred it
  // would reach x 247, past the cam's edge at 240, and show red there.
  struct Block {
    int x, y;
    bool cam;
  } blocks[] = {
      {20, 20, true},     {1040, 20, true},  {20, 760, true},
      {1040, 760, true},  {20, 830, false},  {1040, 830, false},
      {540, 1300, false}, {20, 1880, false}, {1040, 1880, false},
  };
  for (const auto& b : blocks) {
    SCOPED_TRACE(std::to_string(b.x) + "," + std::to_string(b.y));
    const auto c = vextrel::testing::mean_colour(clip, b.x, b.y, 20, 20);
    EXPECT_TRUE(b.cam ? red(c) : blue(c)) << c[0] << " " << c[1] << " " << c[2];
  }
}

}  // namespace
}  // namespace vextrel::service
