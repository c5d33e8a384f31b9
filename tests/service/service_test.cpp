/*
 * Drives a running clip service over HTTP and checks its answers, its store and its files. The
 * usual path is start(), linking a device for its token, upload(), then wait_idle() until the
 * worker has formatted the clip. Linking intervals, months and clip ages follow the hand-moved
 * clock, so a test must advance it, while wait_idle() and the connection limits run in real time.
 * Tests that need clips to stay as they are, or no encoding at all, switch run_worker off. A
 * second start on the same data folder plays the part of a restart.
 */
#include "vextrel_service/service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "service_fixture.h"
#include "service_helpers.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"
#include "vextrel_service/pages.h"
#include "vextrel_service/secrets.h"

namespace vextrel::service {
namespace {

using namespace std::chrono_literals;
using vextrel::service::testing::make_video;
using vextrel::service::testing::ManualClock;
using vextrel::service::testing::probe_video;
using vextrel::service::testing::TestVideo;
using vextrel::testing::read_file;
using vextrel::testing::TempDir;
using vextrel::service::testing::body_of;
using vextrel::service::testing::names_in;
using vextrel::service::testing::ServiceTest;
using vextrel::testing::LoopbackSocket;
using vextrel::testing::raw_exchange;

TEST_F(ServiceTest, LinkingOverHttpGivesARecordThatOpensTheAccount) {
  start();
  Json started = start_code();
  const std::string code = started["user_code"];
  EXPECT_EQ(started["verification_uri"], origin() + "/device");
  EXPECT_EQ(started["verification_uri_complete"], origin() + "/device?user_code=" + code);
  EXPECT_EQ(started["interval"], 5);
  EXPECT_EQ(started["expires_in"], 900);

  // A poll that brings no token is a 400 whose "error" field tells the device whether to go on
  // asking.
  auto answer = [&](const std::string& device_code) {
    auto r = poll(device_code);
    EXPECT_TRUE(r && r->status == 400);
    return body_of(r).value("error", "");
  };
  // The clock has not moved since the code was made, so even the first poll comes too early.
  EXPECT_EQ(answer(started["device_code"]), "slow_down");
  clock.advance(5);
  // The slow_down did not lengthen the interval: 5 seconds after it the same code gets a real
  // answer, which is "pending" until someone approves it.
  EXPECT_EQ(answer(started["device_code"]), "authorization_pending");
  // An unknown code is told so at once. The interval is not what decides here, as no time has
  // passed since the last poll.
  EXPECT_EQ(answer("no such code"), "invalid_grant");

  ASSERT_EQ(service->device_flow().approve(code), Decision::done);
  // Approval does not lift the interval. The last poll of this code was at this same clock time,
  // so the clock has to move on before the next one.
  clock.advance(5);
  auto r = poll(started["device_code"]);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json record = body_of(r);
  EXPECT_EQ(record["login"], "streamer");
  EXPECT_TRUE(record["device_id"].is_string());

  Json me = body_of(client->Get("/api/addon/me", bearer(record["device_token"])));
  EXPECT_EQ(me["login"], "streamer");
  EXPECT_EQ(me["layouts"], Json({"blur", "crop", "fit", "facecam"}));
  EXPECT_EQ(me["styles"], Json({"plain", "title"}));
  EXPECT_EQ(me["layout"], "blur");
  // The default limit is 95 * 1024 * 1024 bytes. The test of the oversized upload below announces
  // one byte more.
  EXPECT_EQ(me["limits"]["max_bytes"], 99614720);
  ASSERT_TRUE(me["fonts"].is_array());
  // The preset font must be one that the account offers, or a client could not show it as chosen
  // in its list.
  EXPECT_NE(std::find(me["fonts"].begin(), me["fonts"].end(), me["font"]), me["fonts"].end());

  // An array, broken JSON and an object without device_code are all the same error to the client,
  // and none of them may end as a server error.
  for (const std::string& bad : {std::string("[1]"), std::string("{"), std::string("{}")}) {
    auto p = client->Post("/api/device/poll", bad, "application/json");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 400) << bad;
    EXPECT_EQ(body_of(p)["error"], "invalid_request") << bad;
  }
}

TEST_F(ServiceTest, RequestsWithoutAValidTokenAre401) {
  start();
  // This token comes from a real linking, so its form is right and only the revocation can be the
  // reason for its refusal.
  Json old = link("Old box");
  const std::string revoked = old["device_token"];
  ASSERT_TRUE(service->device_flow().revoke(old["device_id"]));

  struct Case {
    std::string name;
    httplib::Headers headers;
  } cases[] = {
      {"no token", {}},
      {"unknown token", bearer("vxd1.d0000000000000000.nonsense")},
      {"not a bearer token", {{"Authorization", "Basic " + revoked}}},
      {"revoked token", bearer(revoked)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto me = client->Get("/api/addon/me", c.headers);
    auto st = client->Get("/api/addon/clips/0123456789abcdef0123456789abcdef", c.headers);
    // A few megabytes: the refusal must reach a client that is still sending.
    auto up = client->Post("/api/addon/clips", c.headers, std::string(3 << 20, 'v'), "video/mp4");
    for (const auto* r : {&me, &st, &up}) {
      // The ASSERT comes before the dereference: a request whose connection broke has no response
      // to look at.
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->status, 401);
      EXPECT_TRUE(body_of(*r)["error"].is_string());
    }
  }
}

TEST_F(ServiceTest, UploadsAreRefusedFromTheirHeadersAndCountNothing) {
  ServiceOptions o = options();
  // The limit is set low so that a body of 3001 bytes, one too many, is enough for the 413 case.
  o.max_bytes = 3000;
  start(o);
  const std::string token = link()["device_token"];
  struct Case {
    std::string name, body, query, type;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"not video/mp4", "x", "", "text/plain", {}, 415},
      {"octet stream", "x", "", "application/octet-stream", {}, 415},
      {"over max_bytes", std::string(3001, 'x'), "", "video/mp4", {}, 413},
      {"unknown layout", "x", "?layout=diagonal", "video/mp4", {}, 400},
      {"unknown style", "x", "?style=neon", "video/mp4", {}, 400},
      {"unknown font", "x", "?font=No+Such+Font", "video/mp4", {}, 400},
      {"bad keep-last", "x", "", "video/mp4", {{"X-Clip-Keep-Last", "sixty"}}, 400},
  };
  // Apart from the 413 case the body is a single "x", which is no video either. The status
  // expected is that of the bad header or query, so these are judged without a look at the
  // content.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload(token, c.body, c.query, c.headers, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(body_of(r)["error"].is_string()) << r->body;
  }
  EXPECT_EQ(body_of(client->Get("/api/addon/me", bearer(token)))["used_this_month"], 0);
  // A refused upload leaves no folder behind. is_empty throws when the path does not exist, so
  // this also needs the service to have made the clips folder itself.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "data" / "clips"));
}

TEST_F(ServiceTest, AnOversizedUploadIsRefusedBeforeItsBodyIsSent) {
  start();
  const std::string token = link()["device_token"];
  // The announced length is 99614721, one byte over the default limit of 99614720. The token is
  // valid, so the length alone is the reason for the refusal.
  const std::string head =
      "POST /api/addon/clips HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      token + "\r\nContent-Type: video/mp4\r\nContent-Length: 99614721\r\n";
  // A client that sends Expect waits for leave to send its body. It must get the 413 in place of
  // "100 Continue", and a client without Expect must get the same 413.
  for (const std::string& extra : {std::string(), std::string("Expect: 100-continue\r\n")}) {
    SCOPED_TRACE(extra);
    // Only the headers go out; the reply and the end of the connection must
    // come without a single byte of the body.
    std::string reply = raw_exchange(service->port(), head + extra + "\r\n");
    // rfind with position 0 only looks at the very start, so a result of 0 means "begins with".
    // The tests below use it in the same way.
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    EXPECT_NE(reply.find("{\"error\": "), std::string::npos) << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
    EXPECT_EQ(reply.find("<no end of connection>"), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "data" / "clips"));
}

TEST_F(ServiceTest, TheMonthlyLimitRefusesUploadsUntilTheNextMonth) {
  ServiceOptions o = options();
  o.monthly_limit = 1;
  // Without the worker the first clip is never formatted, yet it uses up the limit of 1: an upload
  // counts when it is received, not when it is done.
  o.run_worker = false;
  start(o);
  const std::string token = link()["device_token"];
  auto first = upload(token, clip_bytes());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 201) << first->body;
  EXPECT_EQ(body_of(first)["used_this_month"], 1);
  EXPECT_EQ(body_of(first)["limit"], 1);
  auto second = upload(token, clip_bytes());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 403);
  EXPECT_TRUE(body_of(second)["error"].is_string());
  // 32 days are longer than any month, so the clock surely lands in a later one. From its start in
  // the middle of November 2023 it comes to the middle of December, and the count begins again.
  clock.advance(32 * 86400.0);
  auto next_month = upload(token, clip_bytes());
  ASSERT_TRUE(next_month);
  EXPECT_EQ(next_month->status, 201);
}

TEST_F(ServiceTest, UnknownClipsAre404) {
  start();
  const std::string token = link()["device_token"];
  // An id of the right form that no clip has, one of the wrong form, and an escaped path that
  // would climb out of the clips folder. The client sends the %2f as written, so the service has
  // to deal with it.
  for (const std::string& id : {std::string("0123456789abcdef0123456789abcdef"),
                                std::string("not-an-id"), std::string("..%2f..%2fservice.db")}) {
    auto r = client->Get(("/api/addon/clips/" + id).c_str(), bearer(token));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << id;
    EXPECT_TRUE(body_of(r)["error"].is_string()) << id;
  }
  // A download link carries its own secret and needs no token, so an unknown one is 404 here and
  // not 401.
  auto dl = client->Get("/dl/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.mp4");
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->status, 404);
}

TEST_F(ServiceTest, AnUploadIsFormattedAndDownloadedWithoutLeakingSecretsToTheLog) {
  start();
  // The linking steps are written out instead of calling link(), because the device code and the
  // user code are needed for the search of the log at the end.
  Json started = start_code();
  const std::string device_code = started["device_code"];
  const std::string user_code = started["user_code"];
  ASSERT_EQ(service->device_flow().approve(user_code), Decision::done);
  clock.advance(5);
  const std::string token = body_of(poll(device_code))["device_token"];
  ASSERT_FALSE(token.empty());

  // The "+" signs stand for the spaces of the font's name, and the status must give the name back
  // with real spaces.
  auto r = upload(token, clip_bytes(), "?layout=crop&style=title&font=DejaVu+Sans+Mono&source=obs",
                  {{"X-Clip-Keep-Last", "2"}, {"X-Clip-Duration", "3.0"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  Json receipt = body_of(r);
  EXPECT_EQ(receipt["used_this_month"], 1);
  EXPECT_EQ(receipt["limit"], DEFAULT_MONTHLY_LIMIT);
  const std::string clip_id = receipt["clip_id"];

  ASSERT_TRUE(service->wait_idle(180s));
  Json st = status(token, clip_id);
  ASSERT_EQ(st["status"], "done") << st.dump();
  EXPECT_EQ(st["clip_id"], clip_id);
  EXPECT_TRUE(st["error"].is_null());
  EXPECT_EQ(st["layout"], "crop");
  EXPECT_EQ(st["font"], "DejaVu Sans Mono");
  ASSERT_EQ(st["clips"].size(), 1u);
  const std::string url = st["clips"][0]["download_url"];
  EXPECT_EQ(url.rfind("/dl/", 0), 0u);
  EXPECT_FALSE(st["clips"][0]["title"].get<std::string>().empty());

  auto file = client->Get(url.c_str());  // a capability: no token needed
  ASSERT_TRUE(file);
  ASSERT_EQ(file->status, 200);
  EXPECT_EQ(file->get_header_value("Content-Type"), "video/mp4");
  vextrel::testing::write_file(dir.path() / "got.mp4", file->body);
  auto info = probe_video(dir.path() / "got.mp4");
  // The source is 320 by 180. The finished part is upright, 1080 by 1920, whatever the shape of
  // the upload.
  EXPECT_EQ(info.width, 1080);
  EXPECT_EQ(info.height, 1920);
  EXPECT_EQ(info.video_codec, "h264");
  EXPECT_EQ(info.audio_codec, "aac");
  // The test video lasts 3 seconds and X-Clip-Keep-Last is 2, so the part is about 2 seconds long.
  // The margin of 0.3 leaves room for cuts that do not fall exactly on the mark.
  EXPECT_NEAR(info.duration, 2.0, 0.3);

  const std::string logs = all_logs();
  // This line must be there first. It shows that the log was really kept, without which finding no
  // secret in it would prove nothing.
  EXPECT_NE(logs.find(clip_id + " done"), std::string::npos) << logs;
  // The link is "/dl/", the secret and ".mp4". Four characters come off each end, which is why the
  // length is the size less 8.
  const std::string capability = url.substr(4, url.size() - 8);
  // The part of the token after its last dot is searched for on its own too, since a log line
  // could hold it without the rest.
  for (const std::string& secret :
       {token, token.substr(token.rfind('.') + 1), device_code, user_code, capability}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << "logged: " << secret;
  }
}

TEST_F(ServiceTest, AnUploadFFmpegCannotReadEndsFailed) {
  start();
  const std::string token = link()["device_token"];
  auto r = upload(token, read_file(media->path() / "garbage.mp4"));
  // The upload is taken with 201 although it is no video: the content is first judged when the
  // worker formats it, and the failure then shows in the clip's status.
  ASSERT_TRUE(r && r->status == 201);
  ASSERT_TRUE(service->wait_idle(60s));
  Json st = status(token, body_of(r)["clip_id"]);
  EXPECT_EQ(st["status"], "failed");
  EXPECT_NE(st["error"].get<std::string>().find("not a video"), std::string::npos) << st.dump();
  EXPECT_TRUE(st["clips"].empty());
}

TEST_F(ServiceTest, QueuedAndInterruptedClipsAreFormattedAfterARestart) {
  ServiceOptions first = options();
  // With no worker both clips are sure to be still queued when the service stops.
  first.run_worker = false;
  start(first);
  const std::string token = link()["device_token"];
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto r = upload(token, clip_bytes(), "?layout=fit");
    ASSERT_TRUE(r && r->status == 201);
    ids.push_back(body_of(r)["clip_id"]);
    EXPECT_EQ(status(token, ids.back())["status"], "queued");
  }
  // As if the service had died while it was formatting the second clip.
  service->store().set_clip_status(ids[1], "processing", clock.now());
  service->stop();

  // These options have the worker on again and name the same data folder. The token from before
  // the restart is used below, so the linked device must have survived as well.
  start(options());
  ASSERT_TRUE(service->wait_idle(180s));
  for (const auto& id : ids) {
    Json st = status(token, id);
    EXPECT_EQ(st["status"], "done") << st.dump();
    EXPECT_EQ(st["clips"].size(), 1u);
  }
}

TEST_F(ServiceTest, LeftoversAreRemovedAtStartAndFinishedClipsAfterTheirDays) {
  struct Case {
    std::string name;
    // The status and the file list together decide what the start may delete: the same part_1.mp4
    // is kept for a done clip and removed for one left formatting.
    std::string status;  // the clip's state before the restart; "" for no clip at all
    double ended_days_ago;
    std::vector<std::string> files;     // in its folder before the restart
    std::vector<std::string> expected;  // after the restart
    std::string status_after;
  } cases[] = {
      {"an upload that was still arriving", "", 0, {"upload.mp4.part"}, {"(gone)"}, ""},
      {"a clip left formatting",
       "processing",
       0,
       {"upload.mp4", "part_1.mp4", "part_2.mp4.part", "title_2.txt", "encode.lock"},
       {"encode.lock", "upload.mp4"},
       "processing"},
      {"a queued clip", "queued", 0, {"upload.mp4"}, {"encode.lock", "upload.mp4"}, "queued"},
      {"a done clip with leftovers",
       "done",
       1,
       {"part_1.mp4", "upload.mp4", "part_2.mp4.part", "encode.lock"},
       {"part_1.mp4"},
       "done"},
      {"a failed clip", "failed", 1, {"upload.mp4", "part_1.mp4.part"}, {"upload.mp4"}, "failed"},
      {"a done clip just inside its days", "done", 29.9, {"part_1.mp4"}, {"part_1.mp4"}, "done"},
      {"a done clip past its days", "done", 30.1, {"part_1.mp4"}, {"(gone)"}, "failed"},
      {"a clip needing review past its days",
       "needs_review",
       31,
       {"upload.mp4"},
       {"(gone)"},
       "needs_review"},
  };
  ServiceOptions o = options();
  // Both starts run without the worker, so the changes seen in the folders come from the start's
  // cleaning up and not from formatting.
  o.run_worker = false;
  start(o);
  const auto clips = dir.path() / "data" / "clips";
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const std::string id = random_hex(16);
    ids.push_back(id);
    std::filesystem::create_directories(clips / id);
    for (const auto& f : c.files) vextrel::testing::write_file(clips / id / f, "x");
    // A row without a status gets only a folder. The store knows no clip for it, and the start
    // removes the whole folder.
    if (c.status.empty()) continue;
    Clip clip;
    clip.id = id;
    clip.device_id = "d";
    clip.status = c.status;
    clip.layout = "blur";
    clip.style = "plain";
    // The age is made by dating the clip back from the hand-moved clock. With 30 days to keep,
    // 29.9 is just inside and 30.1 just past, so the two rows enclose the limit.
    clip.created = clip.updated = clock.now() - c.ended_days_ago * 86400;
    int used = 0;
    ASSERT_TRUE(service->store().add_clip(clip, "2023-11", 1000, used));
    // Clips that have ended also go through finish_clip, with the same dated-back time, so that
    // the end of the clip is as old as its row says.
    if (c.status == "done" || c.status == "failed" || c.status == "needs_review") {
      std::vector<ClipOutput> outputs;
      // The recorded output names part_1.mp4, and that is the one file left in a done clip's
      // folder after the restart. The upload, the lock and the unfinished part go.
      if (c.status == "done") outputs.push_back({1, "t", 3, random_token(32), "part_1.mp4"});
      service->store().finish_clip(id, c.status, c.status == "done" ? "" : "bad", outputs,
                                   clip.updated);
    }
  }
  service->stop();
  start(o);  // default keep_days: 30
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Queued and interrupted clips keep their upload, as it is still to be formatted, and have an
    // encode.lock afterwards even where there was none before. A failed clip keeps its upload and
    // loses its unfinished part.
    EXPECT_EQ(names_in(clips / ids[i]), c.expected);
    auto clip = service->store().clip(ids[i]);
    EXPECT_EQ(clip ? clip->status : "", c.status_after);
    // A done clip whose days are over stays in the store but has nothing left to download. It
    // turns to failed with an error that says so, and its outputs are dropped along with the
    // files.
    if (c.status == "done" && c.status_after == "failed") {
      EXPECT_NE(clip->error.find("removed"), std::string::npos) << clip->error;
      EXPECT_TRUE(service->store().clip_outputs(ids[i]).empty());
    }
  }
}

TEST_F(ServiceTest, TheDevicePageApprovesOnlyFormsFromItself) {
  start();
  // The device chooses this name, so it may hold markup. The page must show it as text, with its
  // angle brackets escaped.
  Json started = start_code("<b>Box</b>");
  const std::string code = started["user_code"];
  auto page = client->Get(("/device?user_code=" + code).c_str());
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_NE(page->body.find(code), std::string::npos);
  EXPECT_NE(page->body.find("&lt;b&gt;Box&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page->body.find("<b>Box</b>"), std::string::npos);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");

  struct Case {
    std::string name;
    bool with_token;
    httplib::Headers headers;
  } refused[] = {
      {"no page token", false, {{"Origin", origin()}}},
      {"another site's origin", true, {{"Origin", "http://evil.example"}}},
      {"a sandboxed origin", true, {{"Origin", "null"}}},
      {"a cross-site fetch", true, {{"Sec-Fetch-Site", "cross-site"}}},
  };
  const std::string path = "/device?user_code=" + code;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    httplib::Params form = {{"user_code", code}, {"action", "approve"}};
    // Each of these rows gets a freshly loaded token. The header is then the only thing wrong with
    // the form, and a used-up token cannot be what brings the 403.
    if (c.with_token) form.emplace("page_token", page_token(path));
    auto r = client->Post("/device", c.headers, form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    // The status alone is not enough: a refused form must also leave the code undecided, or the
    // real approval further down could not work.
    EXPECT_TRUE(service->device_flow().pending(code)) << "the code was decided";
  }

  const std::string token = page_token(path);
  httplib::Params form = {{"user_code", code}, {"action", "approve"}, {"page_token", token}};
  auto ok = client->Post("/device", {{"Origin", origin()}}, form);
  ASSERT_TRUE(ok);
  // A 303 makes the browser fetch the next page with GET, so reloading that page does not send the
  // form again.
  EXPECT_EQ(ok->status, 303);
  EXPECT_EQ(ok->get_header_value("Location"), "/device?notice=approved");
  EXPECT_FALSE(service->device_flow().pending(code));
  clock.advance(5);
  EXPECT_EQ(poll(started["device_code"])->status, 200);

  // A page token works once.
  Json second = start_code();
  httplib::Params again = {
      {"user_code", second["user_code"]}, {"action", "deny"}, {"page_token", token}};
  // This form has no Origin header, but that is not why it fails: the deny form in the next test
  // has none either and is accepted. Only the used token differs.
  EXPECT_EQ(client->Post("/device", again)->status, 403);
}

TEST_F(ServiceTest, TheDevicePageDeniesAndRevokes) {
  start();
  Json linked = link("Streaming PC");
  Json started = start_code("Laptop");
  const std::string code = started["user_code"];

  // The token comes from the plain /device page without a user_code. It belongs to the page and
  // not to one code, so it serves for deciding any of them.
  httplib::Params deny = {
      {"user_code", code}, {"action", "deny"}, {"page_token", page_token("/device")}};
  EXPECT_EQ(client->Post("/device", deny)->status, 303);
  clock.advance(5);
  // The device learns of the refusal through its own next poll, which again has to wait for the
  // interval.
  EXPECT_EQ(body_of(poll(started["device_code"]))["error"], "access_denied");

  auto page = client->Get("/device");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Streaming PC"), std::string::npos);
  EXPECT_NE(page->body.find(linked["device_id"].get<std::string>()), std::string::npos);

  httplib::Params revoke = {{"device_id", linked["device_id"]},
                            {"page_token", page_token("/device")}};
  auto r = client->Post("/device/revoke", {{"Origin", origin()}}, revoke);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  // Revoking takes effect with the next request: the token is refused at once, although the clock
  // has not moved.
  EXPECT_EQ(client->Get("/api/addon/me", bearer(linked["device_token"]))->status, 401);
  EXPECT_EQ(client->Get("/device")->body.find("Streaming PC"), std::string::npos);
}

TEST_F(ServiceTest, TheAddonsPageChangesTheAccountsPreferences) {
  start();
  const std::string token = link()["device_token"];
  // The form as a browser sends it: spaces in values become "+".
  auto save = [&](const std::string& fields, bool with_token) {
    std::string body = fields;
    if (with_token) body += "&page_token=" + page_token("/addons");
    return client
        ->Post("/addons", {{"Origin", origin()}}, body, "application/x-www-form-urlencoded")
        ->status;
  };
  // These fields are all valid, so the 403 can only come from the missing page token. The two rows
  // after it have a token and one bad field each.
  EXPECT_EQ(save("layout=fit&style=title&font=DejaVu+Serif", false), 403);
  EXPECT_EQ(save("layout=diagonal&style=title&font=DejaVu+Serif", true), 400);
  EXPECT_EQ(save("layout=fit&style=title&font=No+Such+Font", true), 400);
  Json me = body_of(client->Get("/api/addon/me", bearer(token)));
  // The refused forms held valid fields too, such as the layout "fit" in the third one. The layout
  // is still the preset, so a form is saved whole or not at all.
  EXPECT_EQ(me["layout"], "blur");

  // The font is sent in small letters and with %20 for its space. What is saved is the catalog's
  // own spelling, as the check of "DejaVu Serif" below shows.
  EXPECT_EQ(save("layout=fit&style=title&font=dejavu%20serif", true), 303);
  me = body_of(client->Get("/api/addon/me", bearer(token)));
  EXPECT_EQ(me["layout"], "fit");
  EXPECT_EQ(me["style"], "title");
  EXPECT_EQ(me["font"], "DejaVu Serif");
  auto page = client->Get("/addons");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<option value=\"fit\" selected>"), std::string::npos);
  EXPECT_NE(page->body.find(FACECAM_LAYOUT_HELP), std::string::npos);
}

TEST_F(ServiceTest, RequestsNamingAnotherHostAreRefused) {
  start();
  const std::string port = std::to_string(service->port());
  struct Case {
    std::string host;
    int status;
    std::string verification_uri;  // what linking hands out under this Host, when served
  } cases[] = {
      {"127.0.0.1:" + port, 200, "http://127.0.0.1:" + port + "/device"},
      {"localhost:" + port, 200, "http://localhost:" + port + "/device"},
      {"LocalHost", 200, "http://localhost/device"},
      {"[::1]:" + port, 200, "http://[::1]:" + port + "/device"},
      {"evil.example:" + port, 421, ""},
      {"127.0.0.1.evil.example", 421, ""},
      // Not a host and port at all: the part before ":" must not decide.
      {"localhost:1@evil.example", 400, ""},
      {"localhost:" + port + "/evil", 400, ""},
      {"localhost:http", 400, ""},
      {"localhost:99999", 400, ""},
      {"local host", 400, ""},
      {"[::1]evil.example", 400, ""},
      {"[::1", 400, ""},
      {"127.0.0.1:" + port + "#", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = client->Get("/device", {{"Host", c.host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    auto started = client->Post("/api/device/start", {{"Host", c.host}}, "{}", "application/json");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, c.status == 200 ? 200 : c.status);
    // The link is built from the Host header, so an answer to a refused host must not contain one
    // at all.
    if (c.status == 200)
      EXPECT_EQ(body_of(started)["verification_uri"], c.verification_uri);
    else
      EXPECT_EQ(started->body.find("verification_uri"), std::string::npos) << started->body;
  }
  // Two Host headers: which one is meant is unknown.
  std::string reply = raw_exchange(service->port(),
                                   "GET /device HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: "
                                   "evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
  // The body is 100 KiB of spaces. Requests for linking have a far smaller limit than uploads, and
  // going over it is 413 before the JSON matters.
  auto big = client->Post("/api/device/start", std::string(100 * 1024, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(ServiceTest, SlowOrSurplusConnectionsCannotStarveOthers) {
  struct Case {
    std::string name;
    int connections;        // opened before the normal request
    bool trickle;           // each sends a header line every 100 ms, else nothing at all
    double header_seconds;  // the service's limit for a request's headers
    int refused_at_once;    // of them, answered 503 right away
    bool served_meanwhile;  // a normal request is answered while they are open
  } cases[] = {
      {"ten clients that send their headers slowly", 10, true, 1, 0, true},
      {"more connections than allowed", 15, false, 5, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o = options();
    o.run_worker = false;
    // Of the 15 connections in the second row 12 find a place, and the other 3 are the ones to be
    // refused. The 10 of the first row leave two places free for a normal request.
    o.limits.max_connections = 12;
    // The limit covers the headers as a whole, not the pause between two lines. A client that
    // sends a line every 100 ms is never silent for long, and still has to be cut off after 1
    // second.
    o.limits.header_seconds = c.header_seconds;
    start(o);
    std::vector<std::unique_ptr<LoopbackSocket>> sockets;
    std::atomic<bool> done{false};
    std::vector<std::thread> tricklers;
    for (int i = 0; i < c.connections; ++i) {
      // The sockets are held by pointer because the vector moves its elements as it grows, while
      // the threads started below keep the plain address of theirs.
      sockets.push_back(std::make_unique<LoopbackSocket>(service->port(), 20));
      LoopbackSocket* socket = sockets.back().get();
      if (c.trickle)
        tricklers.emplace_back([socket, &done] {
          std::string line = "GET / HTTP/1.1\r\n";
          for (int i = 0; i < 300 && !done; ++i) {
            // Sending fails once the service has closed the connection, which ends the thread
            // early. Otherwise 300 lines at 100 ms each keep it going for about 30 seconds at
            // most.
            if (!socket->send_all(line)) return;
            line = "X-Slow-" + std::to_string(i) + ": 1\r\n";
            std::this_thread::sleep_for(100ms);
          }
        });
      // One at a time, as the service's short accept queue takes them.
      std::this_thread::sleep_for(50ms);
    }
    // The surplus is answered at once, long before the others' time is up.
    int refused = 0;
    // The pauses add up to at most 40 times 100 ms, or 4 seconds. That is less than the 5 seconds
    // the silent connections have for their headers, so a 503 seen here is an early refusal and
    // not the end of a wait.
    for (int round = 0; round < 40 && refused < c.refused_at_once; ++round) {
      // Each round looks at every socket again, so the count has to start from zero or a refusal
      // would be counted twice.
      refused = 0;
      for (const auto& socket : sockets)
        if (socket->peek(15).rfind("HTTP/1.1 503", 0) == 0) ++refused;
      if (refused < c.refused_at_once) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(refused, c.refused_at_once);
    if (c.served_meanwhile) {
      httplib::Client quick("127.0.0.1", service->port());
      quick.set_read_timeout(5, 0);
      auto r = quick.Get("/");
      EXPECT_TRUE(r && r->status == 200) << "a normal request was not served";
    }
    // The service ends every one of them by itself.
    for (const auto& socket : sockets)
      EXPECT_TRUE(socket->read_to_end().second) << "a connection was kept open";
    // Set only after the service has ended the connections. Setting it sooner would stop the slow
    // clients by themselves, and the test would no longer show that the service cuts them off.
    done = true;
    // The threads use the sockets through plain pointers, so they are joined before any socket is
    // closed or destroyed.
    for (auto& t : tricklers) t.join();
    for (const auto& socket : sockets) socket->close();
    // The places must be free again once the connections have ended, or this request would be
    // refused as well.
    auto after = client->Get("/");
    EXPECT_TRUE(after && after->status == 200);
  }
}

TEST_F(ServiceTest, TwoDifferentContentLengthsAreRefused) {
  ServiceOptions o = options();
  o.run_worker = false;
  start(o);
  const std::string token = link()["device_token"];
  const std::string clip = clip_bytes();
  const std::string size = std::to_string(clip.size());
  // With two lengths it is open where the body ends. In "{}GET /" a length of 2 leaves "GET /"
  // over as the start of another request, while 7 makes it part of the body. Both orders are
  // tried, so taking the first or the last length is no way out. The same length given twice
  // leaves no doubt and is accepted.
  struct Case {
    std::string name;
    std::string head;  // request line and headers up to the lengths
    std::vector<std::string> lengths;
    std::string body;
    int status;
  } cases[] = {
      {"form post",
       "POST /api/device/start HTTP/1.1\r\nContent-Type: application/json\r\n",
       {"2", "7"},
       "{}",
       400},
      {"form post, larger one first",
       "POST /api/device/start HTTP/1.1\r\nContent-Type: application/json\r\n",
       {"7", "2"},
       "{}GET /",
       400},
      {"upload",
       "POST /api/addon/clips HTTP/1.1\r\nContent-Type: video/mp4\r\n",
       {size, "10"},
       clip,
       400},
      {"upload, with 100-continue",
       "POST /api/addon/clips HTTP/1.1\r\nContent-Type: video/mp4\r\nExpect: 100-continue\r\n",
       {"10", size},
       "",
       400},
      {"the same length twice",
       "POST /api/device/start HTTP/1.1\r\nContent-Type: application/json\r\n",
       {"2", "2"},
       "{}",
       200},
      {"one length",
       "POST /api/addon/clips HTTP/1.1\r\nContent-Type: video/mp4\r\n",
       {size},
       clip,
       201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row carries the token, so no upload can be refused for lack of one. "Connection:
    // close" has the service end the connection after its answer, which ends the exchange.
    std::string request =
        c.head + "Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n";
    for (const auto& length : c.lengths) request += "Content-Length: " + length + "\r\n";
    std::string reply = raw_exchange(service->port(), request + "\r\n" + c.body);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << reply;
    // A request with conflicting lengths must be refused before its body is asked for, even when
    // it says Expect.
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
  }
  // Only the one good upload was taken.
  EXPECT_EQ(body_of(client->Get("/api/addon/me", bearer(token)))["used_this_month"], 1);
}

}  // namespace
}  // namespace vextrel::service
