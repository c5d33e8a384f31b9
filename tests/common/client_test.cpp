/*
 * Drives the client mostly against servers on the loopback address and checks what it sends, what
 * it returns and which error it raises. The fixture keeps the device record and the library in a
 * temp folder; link() writes that record and a client reads it through the shared store, so it can
 * be built before or after linking. Tests register their handlers first and then start the server.
 * Plain answers come from an ordinary HTTP server, while cut-off, oversized and redirecting ones
 * come from raw servers that send exact bytes. The last test checks how the service address is
 * chosen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/http_server.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"
#include "support/vextrel_test_access.h"
#include "vextrel_client/http.h"
#include "vextrel_client/vextrel.h"

namespace vextrel {
namespace {

using testing::LoopbackHttpServer;
using testing::TempDir;

// A client on a loopback service, with its device record in a temp folder.
struct ClientFixture : ::testing::Test {
  // Declared before the store, whose path lies in this folder: members are built in this order and
  // destroyed in reverse.
  TempDir dir;
  LoopbackHttpServer http;
  std::shared_ptr<TokenStore> store = std::make_shared<TokenStore>((dir / "device.json").string());

  Vextrel client(const std::string& api, const std::string& source = "obs") {
    Vextrel::Options o;
    o.api = api;
    o.store = store;
    o.root = (dir / "lib").string();
    o.source = source;
    o.log = [](const std::string&) {};
    o.check_downloads = false;  // the servers here send stand-in bytes, not videos
    return Vextrel(o);
  }
  void link() { store->save(*DeviceRecord::from_json(parse_json(R"({"device_token": "tok", "login": "ana"})"))); }
};

TEST_F(ClientFixture, SendsUserAgentTokenAndJsonBody) {
  std::string ua, auth, type, body, path;
  http.server().Post("/base/api/device/start",
                     [&](const httplib::Request& r, httplib::Response& res) {
                       ua = r.get_header_value("User-Agent");
                       auth = r.get_header_value("Authorization");
                       type = r.get_header_value("Content-Type");
                       body = r.body;
                       res.set_content(R"({"device_code": "d"})", "application/json");
                     });
  http.server().Get("/base/api/addon/me", [&](const httplib::Request& r, httplib::Response& res) {
    auth = r.get_header_value("Authorization");
    res.set_content(R"({"login": "ana", "limits": {"max_bytes": 5}})", "application/json");
  });
  http.start();

  // Trailing slashes on the base URL change nothing.
  Vextrel c = client(http.url() + "/base///", "desktop");
  EXPECT_EQ(c.api(), http.url() + "/base");
  Json answer = VextrelTestAccess::req(c, "POST", "/api/device/start", Json{{"name", "Caf\xc3\xa9"}}, false);
  EXPECT_EQ(answer["device_code"], "d");
  EXPECT_EQ(ua, "vextrel-addon/0.1.0 (desktop)");
  EXPECT_EQ(auth, "");  // no token asked for, none sent, even while not linked
  EXPECT_EQ(type, "application/json");
  EXPECT_EQ(body, R"({"name": "Caf\u00e9"})");

  link();
  EXPECT_EQ(c.me()["login"], "ana");
  EXPECT_EQ(auth, "Bearer tok");
}

TEST_F(ClientFixture, NotLinkedFailsWithoutConnecting) {
  std::atomic<int> hits{0};
  // Counts a GET on whatever path, so the zero below shows that the 401 was made by the client
  // itself.
  http.server().Get(".*", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  http.start();
  Vextrel c = client(http.url());
  try {
    c.me();
    FAIL() << "me() succeeded while not linked";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_STREQ(e.what(), "HTTP 401: not linked");
  }
  EXPECT_EQ(hits, 0);
}

TEST_F(ClientFixture, AnswersBecomeResultsOrTheRightFailure) {
  // The word after /case/ picks the answer; a case that sets only a status leaves the body empty.
  http.server().Get(R"(/case/(\w+))", [](const httplib::Request& r, httplib::Response& res) {
    std::string c = r.matches[1];
    if (c == "ok") res.set_content(R"({"z": 1, "a": 2})", "application/json");
    if (c == "empty") res.status = 200;
    if (c == "nocontent") res.status = 204;
    if (c == "unauth")
      res.status = 401, res.set_content(R"({"error": "revoked"})", "application/json");
    if (c == "bad_gateway") res.status = 502;
    if (c == "json503")
      res.status = 503, res.set_content(R"({"error": "busy", "retry": 5})", "application/json");
    if (c == "noerror") res.status = 500, res.set_content(R"({"detail": "x"})", "application/json");
    if (c == "html")
      res.status = 500, res.set_content("<html><body>oops</body></html>", "text/html");
    if (c == "array") res.status = 400, res.set_content("[1, 2]", "application/json");
    if (c == "garbage") res.set_content("<html>not json</html>", "text/html");
  });
  http.start();
  link();
  Vextrel c = client(http.url());

  // The keys come back in the order sent, z before a, so parsing must not sort them.
  EXPECT_EQ(dump_line(VextrelTestAccess::req(c, "GET", "/case/ok")), R"({"z": 1, "a": 2})");
  EXPECT_EQ(VextrelTestAccess::req(c, "GET", "/case/empty"), Json::object());
  EXPECT_EQ(VextrelTestAccess::req(c, "GET", "/case/nocontent"), Json::object());

  // The message takes the error field when the body is an object that has one, the whole object
  // when it has none, and {} when the body is empty, not JSON or not an object.
  struct Case {
    std::string path;
    long status;
    std::string message;
  } errors[] = {
      {"/case/unauth", 401, "HTTP 401: revoked"},
      {"/case/bad_gateway", 502, "HTTP 502: {}"},
      {"/case/json503", 503, "HTTP 503: busy"},
      {"/case/noerror", 500, R"(HTTP 500: {"detail": "x"})"},
      {"/case/html", 500, "HTTP 500: {}"},
      {"/case/array", 400, "HTTP 400: {}"},
  };
  for (const auto& e : errors) {
    try {
      VextrelTestAccess::req(c, "GET", e.path);
      ADD_FAILURE() << e.path << " did not fail";
    } catch (const ApiError& err) {
      EXPECT_EQ(err.status(), e.status) << e.path;
      EXPECT_EQ(err.what(), e.message) << e.path;
      EXPECT_TRUE(err.body().is_object());
    }
  }
  // A success status with an unreadable body has no HTTP error to report, so it fails as a
  // decoding error.
  EXPECT_THROW(VextrelTestAccess::req(c, "GET", "/case/garbage"), DecodeError);
}

TEST_F(ClientFixture, TransportFailuresAreNetworkErrors) {
  link();
  Vextrel refused = client("http://127.0.0.1:" + std::to_string(testing::refused_port()));
  EXPECT_THROW(refused.me(), NetworkError);

  testing::SilentServer silent;  // accepts, never answers
  Vextrel stalled = client(silent.url());
  // A limit of 0.3 seconds ends the wait for the server that stays silent.
  EXPECT_THROW(VextrelTestAccess::req(stalled, "GET", "/api/addon/me", std::nullopt, true, 0.3), NetworkError);

  // The .invalid top-level domain is reserved and does not resolve, so this fails at the name
  // lookup.
  Vextrel nonsense = client("http://nonexistent.invalid");
  EXPECT_THROW(VextrelTestAccess::req(nonsense, "GET", "/x", std::nullopt, false, 5), NetworkError);
}

TEST_F(ClientFixture, AnErrorAnswerStaysAnApiErrorWhenItsBodyIsLostAndAnswersAreCapped) {
  // One byte past the cap is the smallest body that must be refused.
  const std::string big(MAX_ANSWER_BYTES + 1, ' ');
  struct Case {
    const char* name;
    std::string bytes;         // the whole answer, then the connection closes
    long status;               // 0: not an ApiError
    const char* failure = "";  // "network" or "decode" when status is 0
  } cases[] = {
      {"401 cut short", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n{\"error\"", 401},
      {"401 whole JSON, length too long",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n{\"error\": \"revoked\"}", 401},
      {"503 cut short chunked",
       "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"err", 503},
      {"500 over the cap",
       "HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       500},
      {"200 cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"login\"", 0, "network"},
      {"200 over the cap",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 0,
       "decode"},
  };
  link();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawHttpServer server([&](const testing::RawRequest&) {
      return testing::RawReply{c.bytes, {}, false};
    });
    Vextrel v = client(server.url());
    try {
      v.me();
      ADD_FAILURE() << "no failure";
    } catch (const ApiError& e) {
      // An error status outranks a lost body: once the status line is in, the failure stays an
      // ApiError with an empty object, even where the JSON received was complete but shorter than
      // its Content-Length.
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.body(), Json::object());
      EXPECT_EQ(std::string(e.what()), "HTTP " + std::to_string(c.status) + ": {}");
    } catch (const NetworkError&) {
      // The failure field is empty in the cases with an HTTP status, so a NetworkError there fails
      // this comparison.
      EXPECT_STREQ(c.failure, "network");
    } catch (const DecodeError&) {
      EXPECT_STREQ(c.failure, "decode");
    }
  }
}

TEST_F(ClientFixture, ADownloadFollowsAFewRedirectsButNoLoop) {
  struct Case {
    int hops;  // redirects before the file; -1: a loop
    bool fetched;
  } cases[] = {{1, true}, {MAX_REDIRECTS, true}, {MAX_REDIRECTS + 1, false}, {-1, false}};
  link();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hops);
    std::atomic<int> seen{0};
    testing::RawHttpServer server([&](const testing::RawRequest&) {
      const int n = seen++;
      // Request n is answered with a redirect until hops of them have been given: with 1, request
      // 0 points to /f/1 and request 1 gets the file. With -1 each answer points back to /f/0.
      if (c.hops >= 0 && n >= c.hops)
        return testing::RawReply{testing::RawHttpServer::reply(200, "MP4", "video/mp4"), {}, false};
      return testing::RawReply{"HTTP/1.1 302 Found\r\nLocation: /f/" +
                                   std::to_string(c.hops < 0 ? 0 : n + 1) +
                                   "\r\nContent-Length: 0\r\n\r\n",
                               {},
                               false};
    });
    Vextrel v = client(server.url());
    Json status = {{"status", "done"}, {"clip_id", "c"}, {"clips", {{{"download_url", "/f/0"}}}}};
    if (c.fetched) {
      auto files = v.download(status, (dir / "x_raw.mp4").string(), "split");
      EXPECT_EQ(testing::read_file(files.at(0)), "MP4");
    } else {
      EXPECT_THROW(v.download(status, (dir / "x_raw.mp4").string(), "split"), NetworkError);
    }
    // The first request plus MAX_REDIRECTS followed ones is the most the client may send, so a
    // loop ends too.
    EXPECT_LE(seen.load(), MAX_REDIRECTS + 1);
  }
}

TEST_F(ClientFixture, UnlinkAndDirs) {
  // No server is started in this test, so the link state and the folders have to work without an
  // answer from the service.
  Vextrel c = client("http://127.0.0.1:1");
  c.unlink();  // not linked: nothing happens
  EXPECT_FALSE(c.linked());
  link();
  EXPECT_TRUE(c.linked());
  c.unlink();
  EXPECT_FALSE(c.linked());

  LibraryDirs d1 = c.dirs();
  // A second call has to accept the folders the first one made and give the same path.
  LibraryDirs d2 = c.dirs();
  EXPECT_EQ(d1.raw, (dir / "lib" / "Vextrel" / "raw").string());
  EXPECT_EQ(d1.formatted, d2.formatted);
  EXPECT_TRUE(std::filesystem::is_directory(d1.pending));

  // A root that cannot be created is reported, not crashed on.
  testing::write_file(dir / "blocker", "");
  Vextrel::Options o;
  // The blocker is a plain file, so no folder can be made below it.
  o.root = (dir / "blocker" / "lib").string();
  o.store = store;
  EXPECT_THROW(Vextrel(o).dirs(), std::filesystem::filesystem_error);
}

// VEXTREL_API wins whenever it is set, even empty; otherwise the build's own origin, which the
// build setting puts into the program.
TEST(DefaultApi, TheVariableWinsOverTheBuildsOrigin) {
  // The expected origin is a macro, so the test can follow a build made with another setting.
  EXPECT_EQ(built_in_api(), VEXTREL_EXPECTED_DEFAULT_API);
  const struct {
    const char* env;
    std::string want;
  } cases[] = {
      {nullptr, "http://127.0.0.1:8765"},
      {"https://clips.example", "https://clips.example"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_api(c.env, "http://127.0.0.1:8765"), c.want) << (c.env ? c.env : "unset");
}

}  // namespace
}  // namespace vextrel
