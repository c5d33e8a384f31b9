#include "vextrel_service/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <regex>

#include "service_helpers.h"
#include "support/temp_dir.h"

namespace vextrel::service {
namespace {

using namespace std::chrono_literals;
using vextrel::service::testing::make_video;
using vextrel::service::testing::ManualClock;
using vextrel::service::testing::probe_video;
using vextrel::service::testing::TestVideo;
using vextrel::testing::read_file;
using vextrel::testing::TempDir;

// Sends `request` on a fresh connection and reads until the service closes it
// (at most 20 seconds).
std::string raw_exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0) reply += "<no end of connection>";
        break;
      }
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

Json body_of(const httplib::Result& r) {
  return r ? parse_json_or_discarded(r->body) : Json();
}

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new TempDir();
    make_video(media->path() / "clip.mp4", TestVideo{});
    vextrel::testing::write_file(media->path() / "garbage.mp4", std::string(4000, 'g'));
    fonts = new FontCatalog(FontCatalog::installed());
  }
  static void TearDownTestSuite() {
    delete media;
    delete fonts;
  }
  static std::string clip_bytes() { return read_file(media->path() / "clip.mp4"); }

  ServiceOptions options() {
    ServiceOptions o;
    o.data_dir = dir.path() / "data";
    o.port = 0;
    o.login = "streamer";
    o.clock = clock.fn();
    o.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log_lines.push_back(line);
    };
    o.formatter.threads = 2;
    o.fonts = *fonts;
    return o;
  }

  void start(ServiceOptions o) {
    client.reset();
    service.reset();
    service = std::make_unique<Service>(std::move(o));
    service->start();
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
    return m.size() > 1 ? m[1].str() : "";
  }

  std::string all_logs() {
    std::lock_guard lock(log_mutex);
    std::string out;
    for (const auto& l : log_lines) out += l + "\n";
    return out;
  }

  static TempDir* media;
  static FontCatalog* fonts;
  TempDir dir;
  ManualClock clock;
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
  std::unique_ptr<Service> service;
  std::unique_ptr<httplib::Client> client;
};

TempDir* ServiceTest::media = nullptr;
FontCatalog* ServiceTest::fonts = nullptr;

TEST_F(ServiceTest, LinkingOverHttpGivesARecordThatOpensTheAccount) {
  start();
  Json started = start_code();
  const std::string code = started["user_code"];
  EXPECT_EQ(started["verification_uri"], origin() + "/device");
  EXPECT_EQ(started["verification_uri_complete"], origin() + "/device?user_code=" + code);
  EXPECT_EQ(started["interval"], 5);
  EXPECT_EQ(started["expires_in"], 900);

  auto answer = [&](const std::string& device_code) {
    auto r = poll(device_code);
    EXPECT_TRUE(r && r->status == 400);
    return body_of(r).value("error", "");
  };
  EXPECT_EQ(answer(started["device_code"]), "slow_down");
  clock.advance(5);
  EXPECT_EQ(answer(started["device_code"]), "authorization_pending");
  EXPECT_EQ(answer("no such code"), "invalid_grant");

  ASSERT_EQ(service->device_flow().approve(code), Decision::done);
  clock.advance(5);
  auto r = poll(started["device_code"]);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json record = body_of(r);
  EXPECT_EQ(record["login"], "streamer");
  EXPECT_TRUE(record["device_id"].is_string());

  Json me = body_of(client->Get("/api/addon/me", bearer(record["device_token"])));
  EXPECT_EQ(me["login"], "streamer");
  EXPECT_EQ(me["layouts"], Json({"blur", "crop", "fit"}));
  EXPECT_EQ(me["styles"], Json({"plain", "title"}));
  EXPECT_EQ(me["layout"], "blur");
  EXPECT_EQ(me["limits"]["max_bytes"], 99614720);
  ASSERT_TRUE(me["fonts"].is_array());
  EXPECT_NE(std::find(me["fonts"].begin(), me["fonts"].end(), me["font"]), me["fonts"].end());

  for (const std::string& bad : {std::string("[1]"), std::string("{"), std::string("{}")}) {
    auto p = client->Post("/api/device/poll", bad, "application/json");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 400) << bad;
    EXPECT_EQ(body_of(p)["error"], "invalid_request") << bad;
  }
}

TEST_F(ServiceTest, RequestsWithoutAValidTokenAre401) {
  start();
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
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->status, 401);
      EXPECT_TRUE(body_of(*r)["error"].is_string());
    }
  }
}

TEST_F(ServiceTest, UploadsAreRefusedFromTheirHeadersAndCountNothing) {
  ServiceOptions o = options();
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload(token, c.body, c.query, c.headers, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(body_of(r)["error"].is_string()) << r->body;
  }
  EXPECT_EQ(body_of(client->Get("/api/addon/me", bearer(token)))["used_this_month"], 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "data" / "clips"));
}

TEST_F(ServiceTest, AnOversizedUploadIsRefusedBeforeItsBodyIsSent) {
  start();
  const std::string token = link()["device_token"];
  const std::string head =
      "POST /api/addon/clips HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      token + "\r\nContent-Type: video/mp4\r\nContent-Length: 99614721\r\n";
  for (const std::string& extra : {std::string(), std::string("Expect: 100-continue\r\n")}) {
    SCOPED_TRACE(extra);
    // Only the headers go out; the reply and the end of the connection must
    // come without a single byte of the body.
    std::string reply = raw_exchange(service->port(), head + extra + "\r\n");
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
  clock.advance(32 * 86400.0);
  auto next_month = upload(token, clip_bytes());
  ASSERT_TRUE(next_month);
  EXPECT_EQ(next_month->status, 201);
}

TEST_F(ServiceTest, UnknownClipsAre404) {
  start();
  const std::string token = link()["device_token"];
  for (const std::string& id : {std::string("0123456789abcdef0123456789abcdef"),
                                std::string("not-an-id"), std::string("..%2f..%2fservice.db")}) {
    auto r = client->Get(("/api/addon/clips/" + id).c_str(), bearer(token));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << id;
    EXPECT_TRUE(body_of(r)["error"].is_string()) << id;
  }
  auto dl = client->Get("/dl/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.mp4");
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->status, 404);
}

TEST_F(ServiceTest, AnUploadIsFormattedAndDownloadedWithoutLeakingSecretsToTheLog) {
  start();
  Json started = start_code();
  const std::string device_code = started["device_code"];
  const std::string user_code = started["user_code"];
  ASSERT_EQ(service->device_flow().approve(user_code), Decision::done);
  clock.advance(5);
  const std::string token = body_of(poll(device_code))["device_token"];
  ASSERT_FALSE(token.empty());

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
  EXPECT_EQ(info.width, 1080);
  EXPECT_EQ(info.height, 1920);
  EXPECT_EQ(info.video_codec, "h264");
  EXPECT_EQ(info.audio_codec, "aac");
  EXPECT_NEAR(info.duration, 2.0, 0.3);

  const std::string logs = all_logs();
  EXPECT_NE(logs.find(clip_id + " done"), std::string::npos) << logs;
  const std::string capability = url.substr(4, url.size() - 8);
  for (const std::string& secret :
       {token, token.substr(token.rfind('.') + 1), device_code, user_code, capability}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << "logged: " << secret;
  }
}

TEST_F(ServiceTest, AnUploadFFmpegCannotReadEndsFailed) {
  start();
  const std::string token = link()["device_token"];
  auto r = upload(token, read_file(media->path() / "garbage.mp4"));
  ASSERT_TRUE(r && r->status == 201);
  ASSERT_TRUE(service->wait_idle(60s));
  Json st = status(token, body_of(r)["clip_id"]);
  EXPECT_EQ(st["status"], "failed");
  EXPECT_NE(st["error"].get<std::string>().find("not a video"), std::string::npos) << st.dump();
  EXPECT_TRUE(st["clips"].empty());
}

TEST_F(ServiceTest, QueuedAndInterruptedClipsAreFormattedAfterARestart) {
  ServiceOptions first = options();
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

  start(options());
  ASSERT_TRUE(service->wait_idle(180s));
  for (const auto& id : ids) {
    Json st = status(token, id);
    EXPECT_EQ(st["status"], "done") << st.dump();
    EXPECT_EQ(st["clips"].size(), 1u);
  }
}

TEST_F(ServiceTest, TheDevicePageApprovesOnlyFormsFromItself) {
  start();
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
    if (c.with_token) form.emplace("page_token", page_token(path));
    auto r = client->Post("/device", c.headers, form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_TRUE(service->device_flow().pending(code)) << "the code was decided";
  }

  const std::string token = page_token(path);
  httplib::Params form = {{"user_code", code}, {"action", "approve"}, {"page_token", token}};
  auto ok = client->Post("/device", {{"Origin", origin()}}, form);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 303);
  EXPECT_EQ(ok->get_header_value("Location"), "/device?notice=approved");
  EXPECT_FALSE(service->device_flow().pending(code));
  clock.advance(5);
  EXPECT_EQ(poll(started["device_code"])->status, 200);

  // A page token works once.
  Json second = start_code();
  httplib::Params again = {
      {"user_code", second["user_code"]}, {"action", "deny"}, {"page_token", token}};
  EXPECT_EQ(client->Post("/device", again)->status, 403);
}

TEST_F(ServiceTest, TheDevicePageDeniesAndRevokes) {
  start();
  Json linked = link("Streaming PC");
  Json started = start_code("Laptop");
  const std::string code = started["user_code"];

  httplib::Params deny = {
      {"user_code", code}, {"action", "deny"}, {"page_token", page_token("/device")}};
  EXPECT_EQ(client->Post("/device", deny)->status, 303);
  clock.advance(5);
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
  EXPECT_EQ(save("layout=fit&style=title&font=DejaVu+Serif", false), 403);
  EXPECT_EQ(save("layout=diagonal&style=title&font=DejaVu+Serif", true), 400);
  EXPECT_EQ(save("layout=fit&style=title&font=No+Such+Font", true), 400);
  Json me = body_of(client->Get("/api/addon/me", bearer(token)));
  EXPECT_EQ(me["layout"], "blur");

  EXPECT_EQ(save("layout=fit&style=title&font=dejavu%20serif", true), 303);
  me = body_of(client->Get("/api/addon/me", bearer(token)));
  EXPECT_EQ(me["layout"], "fit");
  EXPECT_EQ(me["style"], "title");
  EXPECT_EQ(me["font"], "DejaVu Serif");
  auto page = client->Get("/addons");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<option value=\"fit\" selected>"), std::string::npos);
}

TEST_F(ServiceTest, RequestsNamingAnotherHostAreRefused) {
  start();
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(service->port()), 200},
      {"localhost:" + std::to_string(service->port()), 200},
      {"evil.example:" + std::to_string(service->port()), 421},
      {"127.0.0.1.evil.example", 421},
  };
  for (const auto& c : cases) {
    auto r = client->Get("/device", {{"Host", c.host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.host;
  }
  auto big = client->Post("/api/device/start", std::string(100 * 1024, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

}  // namespace
}  // namespace vextrel::service
