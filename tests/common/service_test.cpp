/*
 * Drives uploads, status polling and downloads against local HTTP servers and compares the
 * requests sent and the files left on disk with exact expectations. A scripted server answers
 * through a callback and records raw requests, which suits the header, path and broken-connection
 * checks; a fake clip service hands out a list of statuses and stored files for the longer flows.
 * A server has to exist before its client, because the client is built from the server's URL. The
 * last tests feed tables to the naming, rounding and limit helpers.
 */
#include "vextrel_client/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "support/clip_service.h"
#include "support/http_server.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/transport_headers.h"
#include "vextrel_client/library.h"
#include "vextrel_client/unicode.h"
#include "vextrel_client/vextrel.h"
#include "vextrel_platform/line_end.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

using ::testing::ElementsAre;
using testing::FakeClipService;
using testing::RawHttpServer;
using testing::RawReply;
using testing::RawRequest;
using testing::TestClient;
using testing::write_file;

// Keeps order and duplicates, so comparing the whole list catches an extra, missing or moved
// header, which looking headers up by name would not.
std::vector<std::string> header_names(const RawRequest& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

// The plan runs after this function has returned, so status and body are captured by value;
// references would dangle. The same reply goes to each request, with no early reset and no stall.
RawHttpServer::Plan answer(int status, const std::string& body) {
  return [=](const RawRequest&) { return RawReply{RawHttpServer::reply(status, body), {}, false}; };
}

// A sidecar as written: its lines end as text files do on this system (CR LF on Windows).
std::string text_lines(const std::string& text) {
  std::string out;
  for (char ch : text) {
    // Expects bare "\n" in the input: a "\r\n" would come out with a doubled CR where
    // TEXT_LINE_END is CR LF.
    if (ch == '\n')
      out += TEXT_LINE_END;
    else
      out += ch;
  }
  return out;
}

// A path as a JSON string (Windows paths have backslashes, which JSON escapes).
std::string json_text(const std::string& path) {
  // The result includes the surrounding quotes, so callers join it straight into the expected
  // JSON.
  return dump_line(Json(path));
}

// A repeatable pattern: bytes 0, 1 and 2 are 0, 138 and 25. Since 251 is prime the pattern repeats
// every 251 bytes, out of step with power-of-two buffers, so a lost or swapped block shows up in a
// comparison.
std::string file_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) % 251);
  return s;
}

TEST(Upload, SendsTheFileWithTheHeadersInOrder) {
  struct Case {
    double duration;
    // Unset and 0 both mean that no keep-last header is sent; the second row passes 0 and expects
    // none.
    std::optional<long long> keep_last;
    // An empty string counts as unset: the second row passes "" three times and its target holds
    // only the source.
    std::optional<std::string> layout, style, font;
    // Added to the server's URL to form the API base. Trailing slashes must be dropped before the
    // path is joined: "/v1//" gives "/v1/api/addon/clips".
    std::string source, api_suffix;
    // The query order is fixed: layout, style, font, source, with a space sent as "+" and UTF-8
    // bytes percent-encoded. Durations carry one decimal, so 59.96 becomes "60.0" and the exact
    // tie 12.25 becomes "12.2".
    std::string target, x_duration, keep_header;
  } cases[] = {
      {60, std::nullopt, {}, {}, {}, "obs", "", "/api/addon/clips?source=obs", "60.0", ""},
      {59.94, 0, "", "", "", "desktop", "", "/api/addon/clips?source=desktop", "59.9", ""},
      {59.96, 60, "split", "bold caps", "Noto Sans", "meld", "/",
       "/api/addon/clips?layout=split&style=bold+caps&font=Noto+Sans&source=meld", "60.0", "60"},
      {12.25,
       30,
       "caf\xc3\xa9/&=",
       {},
       {},
       "obs",
       "/v1//",
       "/v1/api/addon/clips?layout=caf%C3%A9%2F%26%3D&source=obs",
       "12.2",
       "30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawHttpServer server(answer(201, R"({"clip_id": "c1", "used_this_month": 1, "limit": 30})"));
    // Supplies the temporary folder and the device record in it; the client under test is built
    // separately below, because its source changes from row to row.
    TestClient t(server.url() + c.api_suffix);
    Vextrel::Options o;
    o.api = server.url() + c.api_suffix;
    o.store = std::make_shared<TokenStore>((t.dir() / "device.json").string());
    o.source = c.source;
    o.log = [](const std::string&) {};
    Vextrel client(o);
    const std::string body = file_bytes(300000);
    testing::write_file(t.dir() / "clip.mp4", body);

    Json receipt = client.upload((t.dir() / "clip.mp4").string(), c.duration, c.keep_last, c.layout,
                                 c.style, c.font);
    EXPECT_EQ(receipt["clip_id"], "c1");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RawRequest& r = requests[0];
    EXPECT_EQ(r.request_line, "POST " + c.target + " HTTP/1.1");
    std::vector<std::string> names{"Authorization",   "Content-Type", "Content-Length",
                                   "X-Clip-Duration", "User-Agent"};
    // Appended last because the order is part of the check. With an empty keep_header the name
    // stays out of the list, which proves the header absent and not merely empty.
    if (!c.keep_header.empty()) names.push_back("X-Clip-Keep-Last");
    EXPECT_EQ(header_names(r), testing::headers_as_sent(names));
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_EQ(r.header("Content-Length"), "300000");
    EXPECT_EQ(r.header("X-Clip-Duration"), c.x_duration);
    EXPECT_EQ(r.header("User-Agent"), "vextrel-addon/0.1.0 (" + c.source + ")");
    EXPECT_EQ(r.header("X-Clip-Keep-Last"), c.keep_header);
    // The body length is known up front, so the upload must announce it and not fall back to
    // chunked encoding.
    EXPECT_FALSE(r.chunked);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not 300000
    // bytes.
    EXPECT_TRUE(r.body == body) << "body differs from the file";
  }
}

// Even a 200 with a clip id is refused. The message is built from the status and the reply's
// "error" text; without one it shows the JSON body, and an empty or non-JSON body appears as {}.
TEST(Upload, OnlyStatus201IsAReceipt) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {200, R"({"clip_id": "c1"})", "HTTP 200: {\"clip_id\": \"c1\"}"},
      {302, "", "HTTP 302: {}"},
      {413, R"({"error": "too big"})", "HTTP 413: too big"},
      {502, "<html>bad gateway</html>", "HTTP 502: {}"},
  };
  for (const auto& c : cases) {
    RawHttpServer server(answer(c.status, c.body));
    TestClient t(server.url());
    testing::write_file(t.dir() / "clip.mp4", "x");
    // Caught by hand because both the status and the text are checked. An exception of another
    // type escapes and fails the test as well.
    try {
      t.client().upload((t.dir() / "clip.mp4").string(), 1, std::nullopt);
      ADD_FAILURE() << c.status;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // After a 201 the upload has been accepted, so an unreadable body gives an empty object and no
  // exception. Callers therefore cannot count on a clip id in the receipt.
  RawHttpServer server(answer(201, "not json"));
  TestClient t(server.url());
  testing::write_file(t.dir() / "clip.mp4", "x");
  EXPECT_EQ(t.client().upload((t.dir() / "clip.mp4").string(), 1, 5), Json::object());
}

// Both clients share one server, so the final check that it saw no request covers the unlinked
// client and the missing file together. The 401 in the message is made locally, not received.
TEST(Upload, NotLinkedSendsNothingAndMissingFileFails) {
  RawHttpServer server(answer(201, "{}"));
  TestClient unlinked(server.url(), false);
  testing::write_file(unlinked.dir() / "clip.mp4", "x");
  try {
    unlinked.client().upload((unlinked.dir() / "clip.mp4").string(), 1, std::nullopt);
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), "HTTP 401: not linked");
  }
  TestClient linked(server.url());
  EXPECT_THROW(linked.client().upload((linked.dir() / "gone.mp4").string(), 1, std::nullopt),
               std::system_error);
  EXPECT_TRUE(server.requests().empty());
}

TEST(Upload, BrokenExchangesAreNetworkFailures) {
  struct Case {
    const char* name;
    RawReply reply;
  } cases[] = {
      {"reset mid-upload", {"", 100000, false}},
      {"garbage answer", {"garbage\r\n\r\n", {}, false}},
      {"cut-short answer",
       {"HTTP/1.1 201 Created\r\nContent-Length: 50\r\n\r\n{\"clip", {}, false}},
      {"stall", {"", {}, true}},
  };
  for (const auto& c : cases) {
    // The reply is captured by reference, which holds because the server is destroyed at the end
    // of each pass, before c moves on.
    RawHttpServer server([&](const RawRequest&) { return c.reply; });
    // The short time-out is what ends the "stall" row, where no answer ever comes.
    TestClient t(server.url(), true, /*transfer_timeout=*/0.5);
    // Four MiB is far more than the 100000 bytes of the reset row, so that connection breaks while
    // the client still has data to send.
    testing::write_file(t.dir() / "clip.mp4", file_bytes(4 << 20));
    EXPECT_THROW(t.client().upload((t.dir() / "clip.mp4").string(), 1, std::nullopt), NetworkError)
        << c.name;
  }
}

TEST(Wait, LogsEachStatusChangeOnceAndReturnsTheEndState) {
  FakeClipService service;
  auto status = [](const char* s) { return FakeClipService::Answer{200, {{"status", s}}}; };
  // Five answers with two repeats: the wait must log three lines, one for each new status, and
  // stop at "needs_review" without asking again.
  service.set_statuses({status("queued"), status("queued"), status("rendering"),
                        status("rendering"), status("needs_review")});
  TestClient t(service.url());
  std::vector<double> pauses;
  // The pause is passed in, so the test records the requested seconds and never really waits.
  Json result = t.client().wait(Json(42), 1800, 5, [&](double s) { pauses.push_back(s); });
  EXPECT_EQ(result["status"], "needs_review");
  EXPECT_THAT(t.logs(), ElementsAre("Vextrel: clip 42 queued", "Vextrel: clip 42 rendering",
                                    "Vextrel: clip 42 needs_review"));
  // Pauses fall only between polls: five polls need four pauses, with none after the end state.
  EXPECT_EQ(pauses, std::vector<double>(4, 5.0));
  EXPECT_EQ(service.status_polls(), std::vector<std::string>(5, "42"));
}

TEST(Wait, GivesUpAfterTheTimeOutAndPassesPollFailuresOn) {
  FakeClipService service;
  // A single entry serves all the polls below: the fake service goes on giving its last answer.
  service.set_statuses({{200, {{"status", "processing"}}}});
  TestClient t(service.url());
  try {
    // With a limit of 20 and a step of 5, the fourth pause brings the time to 20 and the wait
    // gives up without a fifth poll.
    t.client().wait(Json("c1"), 20, 5, t.sleep());
    ADD_FAILURE();
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "clip still processing; it will be fetched on the next start");
  }
  EXPECT_EQ(service.status_polls().size(), 4u);  // at 0, 5, 10 and 15 seconds

  // A failed poll is not retried: the 503 reaches the caller as ApiError. Below it, a 200 without
  // a "status" field is a DecodeError, so callers can tell a refusal from an unusable reply.
  service.set_statuses({{503, {{"error", "busy"}}}});
  EXPECT_THROW(t.client().wait(Json("c1"), 20, 5, t.sleep()), ApiError);
  service.set_statuses({{200, {{"state", "done"}}}});
  EXPECT_THROW(t.client().wait(Json("c1"), 20, 5, t.sleep()), DecodeError);
}

// The id is encoded as one path segment. With its slash sent as %2F the ".." cannot climb, and "?"
// and "#" cannot start a query or fragment. A space is %20 here, unlike the "+" used in the
// upload's query.
TEST(Wait, ClipIdCannotChangeTheRequestPath) {
  RawHttpServer server(answer(200, R"({"status": "done"})"));
  TestClient t(server.url());
  t.client().wait(Json("a/../b?x=1 #"), 10, 1, t.sleep());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].request_line,
            "GET /api/addon/clips/a%2F..%2Fb%3Fx%3D1%20%23 HTTP/1.1");
}

// The service must stay declared before t: members are built in declaration order and t needs
// service.url(). Destruction runs the other way, so the client goes before its server.
class Download : public ::testing::Test {
 protected:
  FakeClipService service;
  TestClient t{service.url()};
  // Only builds a path and creates no file. Its "_raw.mp4" ending is what the client strips to get
  // the base name of the formatted files.
  std::string raw() {
    return (fs::path(t.dirs().raw) / "2024-01-02_03-04-05_obs_raw.mp4").string();
  }
  fs::path formatted(const std::string& name) { return fs::path(t.dirs().formatted) / name; }
};

TEST_F(Download, NamesFilesFromTheRawClipAndWritesTheSidecarLast) {
  service.put_file("a.mp4", "AAA");
  service.put_file("b.mp4", "BBBB");
  service.put_file("c.mp4", "CC");
  const std::string base = "2024-01-02_03-04-05_obs";
  // The names belong to another clip, whose sidecar says so.
  testing::write_file(formatted(base + "_vertical_My_Layout_2.mp4"), "older");
  testing::write_file(formatted(base + ".json"), R"({"clip_id": 6})");
  // Covers the forms a clip entry may take: a path relative to the service, a full URL, and a
  // title that is given, missing or null. The last two both end up as null in the sidecar.
  Json status = {{"status", "done"},
                 {"clip_id", 7},
                 {"clips",
                  {{{"download_url", "/files/a.mp4"}, {"title", "Caf\xc3\xa9"}},
                   {{"download_url", service.url() + "/files/b.mp4"}},
                   {{"download_url", "/files/c.mp4"}, {"title", nullptr}}}}};

  // "My Layout!" becomes "My_Layout" in file names, and clips after the first get "_2", "_3". The
  // second name is already taken by another clip's file, so it gets "-2" as well and the older
  // file survives.
  auto files = t.client().download(status, raw(), "My Layout!");
  const std::string f = t.dirs().formatted;
  std::vector<std::string> expected{formatted(base + "_vertical_My_Layout.mp4").string(),
                                    formatted(base + "_vertical_My_Layout_2-2.mp4").string(),
                                    formatted(base + "_vertical_My_Layout_3.mp4").string()};
  EXPECT_EQ(files, expected);
  EXPECT_EQ(testing::read_file(expected[0]), "AAA");
  EXPECT_EQ(testing::read_file(expected[1]), "BBBB");
  EXPECT_EQ(testing::read_file(expected[2]), "CC");
  // The sidecar replaces the older clip's one, keeps the layout as given and not in its file-name
  // form, and ends without a line break.
  EXPECT_EQ(testing::read_file(formatted(base + ".json")),
            text_lines("{\n  \"clip_id\": 7,\n  \"status\": \"done\",\n  \"raw\": " +
                       json_text(raw()) + ",\n  \"formatted\": [\n    " + json_text(expected[0]) +
                       ",\n    " + json_text(expected[1]) + ",\n    " + json_text(expected[2]) +
                       "\n  ],\n  \"titles\": [\n    \"Caf\\u00e9\",\n    null,\n    null\n  ],\n"
                       "  \"layout\": \"My Layout!\"\n}"));
  for (const auto& name : testing::list_names(f)) EXPECT_FALSE(name.ends_with(".part")) << name;
}

TEST_F(Download, NoClipsStillWritesTheSidecarAndAUniqueSuffixStaysInTheBase) {
  const std::string raw2 = (fs::path(t.dirs().raw) / "2024_obs_raw-2.mp4").string();
  // Null, an empty array and, after the loop, no "clips" key at all must act alike: no files, but
  // still a sidecar.
  for (const Json& clips : {Json(nullptr), Json::array()}) {
    Json status = {{"status", "done"}, {"clip_id", "c1"}, {"clips", clips}};
    EXPECT_TRUE(t.client().download(status, raw2, "default").empty());
  }
  Json status = {{"status", "done"}, {"clip_id", "c1"}};
  EXPECT_TRUE(t.client().download(status, raw2, "default").empty());
  EXPECT_EQ(testing::read_file(formatted("2024_obs-2.json")),
            text_lines("{\n  \"clip_id\": \"c1\",\n  \"status\": \"done\",\n  \"raw\": " +
                       json_text(raw2) +
                       ",\n  \"formatted\": [],\n  \"titles\": [],\n  \"layout\": \"default\"\n}"));
  service.put_file("a.mp4", "A");
  // The "-2" in the name expected below comes from the raw clip's own name, not from a clash, and
  // a lone clip gets no number.
  status["clips"] = {{{"download_url", "/files/a.mp4"}}};
  EXPECT_EQ(t.client().download(status, raw2, "default"),
            std::vector<std::string>{formatted("2024_obs-2_vertical_default.mp4").string()});
}

TEST_F(Download, AFailedFetchLeavesNoPartFileNoSidecarAndARetryLandsOnTheSameNames) {
  service.put_file("a.mp4", "AAA");
  // The service holds only the first of the two files, so the download fails halfway, with one
  // clip already finished.
  Json status = testing::done_status("c1", {"a.mp4", "missing.mp4"});
  EXPECT_THROW(t.client().download(status, raw(), "split"), NetworkError);
  EXPECT_EQ(testing::list_names(t.dirs().formatted),
            (std::vector<std::string>{"2024-01-02_03-04-05_obs_vertical_split.mp4"}));
  // The retry of the same clip writes over its own first file: no "-2" copy.
  service.put_file("missing.mp4", "BB");
  auto files = t.client().download(status, raw(), "split");
  EXPECT_EQ(files, (std::vector<std::string>{
                       formatted("2024-01-02_03-04-05_obs_vertical_split.mp4").string(),
                       formatted("2024-01-02_03-04-05_obs_vertical_split_2.mp4").string()}));
  EXPECT_EQ(testing::list_names(t.dirs().formatted).size(), 3u);  // two clips and the sidecar

  // A reply that cannot be used at all writes nothing.
  for (const Json& bad : {Json{{"status", "done"}, {"clips", Json::array()}},
                          Json{{"status", "done"}, {"clip_id", "c"}, {"clips", {{{"x", 1}}}}},
                          Json{{"status", "done"}, {"clip_id", "c"}, {"clips", "no"}}}) {
    // A new client brings its own empty folder, so the listing below cannot be upset by files from
    // the earlier download.
    TestClient fresh(service.url());
    EXPECT_THROW(fresh.client().download(bad, raw(), "split"), DecodeError);
    EXPECT_TRUE(testing::list_names(fresh.dirs().formatted).empty());
  }
}

// The client is linked, so it has a token it could send; the exact header list proves that
// downloads leave it out. Their user agent is also shorter than the upload's, without version or
// source.
TEST(DownloadWire, SendsOnlyItsUserAgentAndNoToken) {
  RawHttpServer server(answer(200, "MP4"));
  TestClient t(server.url());
  Json status = {{"status", "done"}, {"clip_id", "c"}, {"clips", {{{"download_url", "/f/x"}}}}};
  auto files = t.client().download(status, "/tmp/x_raw.mp4", "split");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].request_line, "GET /f/x HTTP/1.1");
  EXPECT_EQ(header_names(server.requests()[0]), testing::headers_as_sent({"User-Agent"}));
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "vextrel-addon");
  EXPECT_EQ(testing::read_file(files.at(0)), "MP4");
}

// A body that goes on past the cap is stopped there, with no working file left; the cap grows
// with the raw clip and never falls below its floor.
TEST(DownloadCap, AnEndlessBodyIsStoppedAtTheCap) {
  const std::string endless(3 << 20, 'x');  // no length announced: it only ends with the close
  RawHttpServer server([&](const RawRequest&) {
    return RawReply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + endless, {}, false};
  });
  TestClient t(server.url());
  const fs::path final_path = fs::path(t.dirs().formatted) / "a.mp4";
  const std::string part = final_path.string() + ".part";
  try {
    // The limit of 1 MiB is passed directly, so this checks fetch_file alone, without the rule
    // that derives a limit from the raw clip.
    t.client().fetch_file(server.url() + "/f", part, final_path.string(), std::nullopt, 1 << 20);
    ADD_FAILURE() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("longer than 1048576 bytes"));
  }
  EXPECT_TRUE(testing::list_names(t.dirs().formatted).empty());
  // The limit is inclusive: a body of exactly 3145728 bytes passes a limit of 3 << 20.
  t.client().fetch_file(server.url() + "/f", part, final_path.string(), std::nullopt, 3 << 20);
  EXPECT_EQ(fs::file_size(final_path), endless.size());

  EXPECT_EQ(download_cap(0), DOWNLOAD_CAP_FLOOR);
  EXPECT_EQ(download_cap(95ull << 20), 950ull << 20);
  // Ten times the largest 64-bit value would wrap round to a smaller number; the cap must stay at
  // the maximum instead.
  EXPECT_EQ(download_cap(~0ull), ~0ull);
}

// The cap as a download applies it: ten times the raw clip, so a body past that is stopped
// and one within it is kept.
TEST(DownloadCap, ADownloadIsCappedAtTenTimesItsRawClip) {
  constexpr size_t RAW = 10 << 10;
  struct Case {
    const char* name;
    // With a raw clip of 10240 bytes the cap is 102400, so the rows send 102400, 102401 and
    // 5120000 bytes: the first two sit on either side of the edge.
    size_t body;
    bool kept;
  } cases[] = {
      {"within the cap", DOWNLOAD_CAP_FACTOR * RAW, true},
      {"past the cap", DOWNLOAD_CAP_FACTOR * RAW + 1, false},
      {"far past the cap", 50 * DOWNLOAD_CAP_FACTOR * RAW, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.body, 'x');
    RawHttpServer server([&](const RawRequest&) {
      // No Content-Length is sent, so the client can only find the excess by counting what it
      // reads.
      return RawReply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, {}, false};
    });
    TestClient t(server.url(), true, 300, false, 4 << 10);
    const std::string raw = (fs::path(t.dirs().raw) / "2024_obs_raw.mp4").string();
    // The raw clip must really exist at this size before the download, since its size sets the
    // cap.
    testing::write_file(raw, std::string(RAW, 'r'));
    Json status = {{"status", "done"}, {"clip_id", "c"}, {"clips", {{{"download_url", "/f/x"}}}}};
    if (c.kept) {
      auto files = t.client().download(status, raw, "split");
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(fs::file_size(files[0]), c.body);
    } else {
      try {
        t.client().download(status, raw, "split");
        ADD_FAILURE() << "no failure";
      } catch (const NetworkError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(
                                  "longer than " + std::to_string(DOWNLOAD_CAP_FACTOR * RAW)));
      }
      EXPECT_TRUE(testing::list_names(t.dirs().formatted).empty());
    }
  }
}

TEST(TransferNames, DurationRoundingAndBaseNames) {
  EXPECT_EQ(format_duration(59.94), "59.9");
  EXPECT_EQ(format_duration(59.96), "60.0");
  EXPECT_EQ(format_duration(0), "0.0");
  // Only a final "_raw.mp4" or "_raw-<number>.mp4" is cut, and the number is kept:
  // "2024_obs_raw-12.mp4" gives "2024_obs-12". Any other name is returned whole, extension
  // included.
  struct Case {
    const char* raw;
    const char* base;
  } bases[] = {
      {"/v/raw/2024_obs_raw.mp4", "2024_obs"},
      {"/v/raw/2024_obs_raw-2.mp4", "2024_obs-2"},
      {"/v/raw/2024_obs_raw-12.mp4", "2024_obs-12"},
      {"/v/raw/a_raw.mp4_raw.mp4", "a_raw.mp4"},  // a scene label holding "_raw.mp4"
      {"/v/raw/a_raw.mp4_raw-2.mp4", "a_raw.mp4-2"},
      {"/v/raw/a_raw-x.mp4", "a_raw-x.mp4"},  // not a name save_raw makes
      {"/tmp/x.mp4", "x.mp4"},
  };
  for (const auto& c : bases) EXPECT_EQ(clip_base_name(c.raw), c.base) << c.raw;
  // Counts characters, not bytes: three characters take four bytes here, and a cut after three
  // bytes would split the accented letter. The literal is broken before "cd" because c and d would
  // otherwise be read as more hex digits.
  EXPECT_EQ(first_chars("ab\xc3\xa9"
                        "cd",
                        3),
            "ab\xc3\xa9");
  EXPECT_EQ(first_chars("abc", 10), "abc");
}

TEST(UploadLimit, ClampsTheServiceValueToAWholeNumberOfBytes) {
  struct Case {
    const char* account;
    long long limit;
  } cases[] = {
      {R"({})", MAX_BYTES_DEFAULT},
      {R"({"limits": null})", MAX_BYTES_DEFAULT},
      {R"({"limits": {"max_bytes": "big"}})", MAX_BYTES_DEFAULT},
      {R"({"limits": {"max_bytes": 5000}})", 5000},
      {R"({"limits": {"max_bytes": 5000.9}})", 5000},
      {R"({"limits": {"max_bytes": -5}})", 0},
      {R"({"limits": {"max_bytes": -1e30}})", 0},
      {R"({"limits": {"max_bytes": 9223372036854775807}})", LLONG_MAX},
      {R"({"limits": {"max_bytes": 9223372036854775808}})", LLONG_MAX},
      {R"({"limits": {"max_bytes": 18446744073709551615}})", LLONG_MAX},
      {R"({"limits": {"max_bytes": 9.223372036854775808e18}})", LLONG_MAX},
      {R"({"limits": {"max_bytes": 1e20}})", LLONG_MAX},
      {R"({"limits": {"max_bytes": 1e300}})", LLONG_MAX},
  };
  // A missing or non-numeric limit gives the default, a fraction is dropped, and a negative
  // becomes 0. Values from 2^63 up do not fit a long long, and converting such a double is
  // undefined, so they must be clamped before the cast.
  for (const auto& c : cases) EXPECT_EQ(upload_limit(parse_json(c.account)), c.limit) << c.account;

  // A huge limit never asks for a shrink, whatever the clip's size.
  TestClient t("http://127.0.0.1:1");
  const std::string raw = (t.dir() / "x_raw.mp4").string();
  write_file(raw, "");
  fs::resize_file(raw, 5000000000LL);  // sparse
  // Row 11 is the 1e20 one, so adding rows above it shifts this index. Getting the same path back
  // means that no smaller copy was made.
  EXPECT_EQ(t.client().shrink_if_needed(raw, upload_limit(parse_json(cases[11].account)), ""), raw);
}

}  // namespace
}  // namespace vextrel
