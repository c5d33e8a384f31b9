// The HTTP(S) transport against a real loopback peer: the same cases hold for
// libcurl (POSIX) and WinHTTP (Windows).
#include "vextrel_platform/http_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/raw_http_server.h"
#include "support/temp_dir.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

using testing::RawHttpServer;
using testing::RawReply;
using testing::RawRequest;
using testing::TempDir;
using namespace std::chrono_literals;

// Builds a whole reply that is sent at once; the tests for silence and slow sending fill in the
// last two members themselves.
RawReply answer(int status, const std::string& body,
                const std::string& content_type = "application/json") {
  return {RawHttpServer::reply(status, body, content_type), {}, false, {}};
}

// A head that declares `declared` body bytes, followed by only `body`.
RawReply cut_short(int status, size_t declared, const std::string& body) {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
              std::to_string(declared) + "\r\nConnection: close\r\n\r\n" + body,
          {},
          false,
          {}};
}

// Bytes that show where each one sits: a shifted or dropped block changes them.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  // The value i * 7 alone repeats every 256 bytes, so a lost 4096-byte block would go unseen. The
  // step i / 4093 breaks that: byte 0 is 0, but byte 4096 is (28672 + 1) & 0xff = 1.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  return bytes;
}

// Names keep the spelling and order in which the request holds them, and repeats are kept, so
// callers can check order and count.
std::vector<std::string> header_names(const RawRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  return names;
}

TEST(HttpTransport, GetSendsTheHeadersInOrderAndAcceptOnlyWhenGiven) {
  RawHttpServer server([](const RawRequest&) {
    return RawReply{
        "HTTP/1.1 200 OK\r\nX-Reply-Case: yes\r\nContent-Length: 5\r\n"
        "Connection: close\r\n\r\nhello",
        {},
        false,
        {}};
  });
  struct Case {
    Headers headers;
    std::vector<std::string> expected_order;
  };
  // Only the second case gives an Accept header, and it stands first there; the count of Accept
  // headers further down relies on that position.
  const std::vector<Case> cases = {
      {{{"User-Agent", "vextrel-test/1"},
        {"X-First", "1"},
        {"Authorization", "Bearer t"},
        {"X-Last", "z"}},
       {"User-Agent", "X-First", "Authorization", "X-Last"}},
      {{{"Accept", "application/json"}, {"X-Only", "a b"}}, {"Accept", "X-Only"}},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = server.url() + "/path/to?q=1&r=two";
    request.headers = c.headers;
    HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
    EXPECT_TRUE(response.complete);
    ASSERT_FALSE(response.headers.empty());
    // The pair is compared exactly, so the reply header's name must come back in the case the
    // server sent.
    EXPECT_NE(std::find(response.headers.begin(), response.headers.end(),
                        std::pair<std::string, std::string>{"X-Reply-Case", "yes"}),
              response.headers.end());

    // One server answers both cases, so the last request recorded is the one just sent.
    RawRequest seen = server.requests().back();
    EXPECT_EQ(seen.request_line, "GET /path/to?q=1&r=two HTTP/1.1");
    // Ours in the order given, whatever the transport adds around them.
    std::vector<std::string> ours;
    // Picks out the given headers in the order they arrived and leaves out those the transport
    // added. A name that was sent twice, or with its case changed, would make the list differ from
    // the expected one.
    for (const auto& name : header_names(seen))
      for (const auto& [given, value] : c.headers)
        if (name == given) ours.push_back(name);
    EXPECT_EQ(ours, c.expected_order);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.header(name), value) << name;
    auto names = header_names(seen);
    auto accepts = std::count_if(names.begin(), names.end(), [](const std::string& name) {
      return name == "Accept" || name == "accept" || name == "ACCEPT";
    });
    // A default Accept added by the transport would make this 1 in the first case, or 2 in the
    // second.
    EXPECT_EQ(accepts, c.expected_order.front() == "Accept" ? 1 : 0);
    EXPECT_TRUE(seen.body.empty());
  }
}

TEST(HttpTransport, PostSendsAJsonBodyWithItsLength) {
  RawHttpServer server([](const RawRequest&) { return answer(201, R"({"id":"c1"})"); });
  HttpRequest request;
  request.method = "POST";
  request.url = server.url() + "/api/items";
  request.headers = {{"Content-Type", "application/json"}};
  // The text holds characters outside ASCII, so its length in bytes is greater than its length in
  // characters; Content-Length must count bytes.
  request.body = R"({"title":"Vidéo ビデオ","n":3})";
  HttpResponse response = http_send(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"({"id":"c1"})");

  RawRequest seen = server.requests().at(0);
  EXPECT_EQ(seen.request_line, "POST /api/items HTTP/1.1");
  EXPECT_EQ(seen.body, request.body);
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_FALSE(seen.chunked);
}

TEST(HttpTransport, StreamsAnUploadWithItsLengthDeclared) {
  TempDir dir;
  // 3 MiB and 17 bytes, 3145745 in all: too much for one small buffer, and the odd end leaves a
  // last block that is only partly filled.
  const std::string bytes = pattern(3 * 1024 * 1024 + 17);
  const std::string prefix = "not part of the body";
  const std::filesystem::path named = dir / "clip Vidéo ビデオ.mp4";
  const std::filesystem::path opened = dir / "opened.mp4";
  testing::write_file(named, bytes);
  testing::write_file(opened, prefix + bytes);

  RawHttpServer server([](const RawRequest&) { return answer(201, "{}"); });
  // The named file holds just the body. The open one starts with 20 bytes that must not be sent,
  // so the upload has to begin at the stream's current position and not at the start of the file.
  for (bool from_stream : {false, true}) {
    SCOPED_TRACE(from_stream ? "an open file" : "a named file");
    HttpRequest request;
    request.method = "POST";
    request.url = server.url() + "/upload";
    request.headers = {{"Content-Type", "video/mp4"}};
    // The test keeps ownership of the stream and closes it at the end of each pass, also when an
    // ASSERT returns early. This relies on http_send leaving the stream open. In the named-file
    // pass the pointer stays null and nothing is closed.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, std::fclose);
    if (from_stream) {
      // ASCII name: the C library's fopen reads names in the ANSI code page on Windows.
      file.reset(std::fopen(path_utf8(opened).c_str(), "rb"));
      ASSERT_TRUE(file);
      ASSERT_EQ(std::fseek(file.get(), static_cast<long>(prefix.size()), SEEK_SET), 0);
      // With a stream the request carries its own Content-Length as well as upload_size, and both
      // must give the same number. For a named file neither is set, and the length is still
      // expected on the wire.
      request.headers.emplace_back("Content-Length", std::to_string(bytes.size()));
      request.upload_stream = file.get();
      request.upload_size = static_cast<long long>(bytes.size());
    } else {
      request.upload_file = path_utf8(named);
    }
    HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, 201);

    RawRequest seen = server.requests().back();
    EXPECT_FALSE(seen.chunked);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(seen.body.size(), bytes.size());
    // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of binary data.
    EXPECT_TRUE(seen.body == bytes) << "the uploaded bytes differ";
  }
}

TEST(HttpTransport, AMissingUploadFileIsASystemError) {
  TempDir dir;
  HttpRequest request;
  request.method = "POST";
  // No server is started for this test; the std::system_error expected is about the file, not the
  // connection.
  request.url = "http://127.0.0.1:9/";
  request.upload_file = path_utf8(dir / "missing.mp4");
  EXPECT_THROW(http_send(request), std::system_error);
}

TEST(HttpTransport, ASinkTakesASuccessBodyAndCanStopIt) {
  const std::string bytes = pattern(1024 * 1024 + 5);
  RawHttpServer server(
      [&](const RawRequest&) { return answer(200, bytes, "application/octet-stream"); });
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "the sink refuses" : "the sink takes all");
    std::string stored;
    HttpRequest request;
    request.url = server.url() + "/video.mp4";
    request.max_body = 100;  // bounds only what is kept in the answer itself
    request.sink = [&](const char* data, size_t size) {
      // The refusing sink still stores the piece it was handed before it returns false, and that
      // return must end the exchange with a NetworkError.
      stored.append(data, size);
      return !refuse;
    };
    if (refuse) {
      EXPECT_THROW(http_send(request), NetworkError);
      continue;
    }
    HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, 200);
    // The body went to the sink alone, which is why more than 1 MiB passes with max_body at 100.
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(stored == bytes) << "the stored bytes differ";
  }
}

TEST(HttpTransport, AnErrorAnswerIsReturnedWithItsBody) {
  RawHttpServer server([](const RawRequest&) { return answer(404, R"({"error":"not_found"})"); });
  bool sink_called = false;
  HttpRequest request;
  request.url = server.url() + "/missing";
  // The assignment is also the return value, so the sink would accept the data if it were called.
  // It must not be: an error body belongs in the response, where the caller can read it.
  request.sink = [&](const char*, size_t) { return sink_called = true; };
  HttpResponse response = http_send(request);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, R"({"error":"not_found"})");
  EXPECT_TRUE(response.complete);
  EXPECT_FALSE(sink_called);
}

TEST(HttpTransport, RedirectsAreFollowedUpToTheLimit) {
  // "/hop/N" sends the client on to "/hop/N-1", by a full URL on every other
  // step and by a path on the others; "/hop/0" answers.
  RawHttpServer* self = nullptr;
  RawHttpServer server([&](const RawRequest& head) {
    // Takes the target from between the method and the version: in "GET /hop/3 HTTP/1.1" the last
    // space is at 10, so 6 characters from position 4 give "/hop/3", and `left` is 3.
    std::string target = head.request_line.substr(4, head.request_line.rfind(' ') - 4);
    int left = std::stoi(target.substr(target.rfind('/') + 1));
    if (left == 0) return answer(200, "arrived", "text/plain");
    std::string next = "/hop/" + std::to_string(left - 1);
    // An odd count gives a full URL and an even one a bare path: "/hop/3" leads to the server's
    // URL with "/hop/2", and that to "/hop/1".
    if (left % 2) next = self->url() + next;
    return RawReply{"HTTP/1.1 302 Found\r\nLocation: " + next +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                    {},
                    false,
                    {}};
  });
  // The handler needs the server's own URL, which exists only once the server is built. It is set
  // before the first request is sent, so the handler doesn't meet a null pointer.
  self = &server;
  struct Case {
    long hops;
    bool follow;
    long status;  // 0: NetworkError
  };
  // Starting at "/hop/N" takes N redirects to arrive. Exactly MAX_REDIRECTS must succeed and one
  // more must fail; with following switched off, the first 302 is itself the answer.
  for (const auto& c : std::vector<Case>{
           {MAX_REDIRECTS, true, 200}, {MAX_REDIRECTS + 1, true, 0}, {3, false, 302}}) {
    SCOPED_TRACE(std::to_string(c.hops) + " hops");
    HttpRequest request;
    request.url = server.url() + "/hop/" + std::to_string(c.hops);
    request.follow_redirects = c.follow;
    request.headers = {{"User-Agent", "vextrel-test"}};
    if (c.status == 0) {
      EXPECT_THROW(http_send(request), NetworkError);
      continue;
    }
    HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response.body, "arrived");
      // The last request recorded is the one to "/hop/0", so the caller's header must have
      // survived all the redirects.
      EXPECT_EQ(server.requests().back().header("User-Agent"), "vextrel-test");
    }
  }
}

TEST(HttpTransport, MaxBodyFailsASuccessAndEmptiesAnError) {
  const std::string big(100, 'x');
  struct Case {
    int status;
    size_t max_body;
    bool decode_error;
    bool complete;
  };
  // The body is 100 bytes, so a limit of 99 is one too few and 100 just fits. Over the limit a 200
  // throws, while a 500 still returns its status with an empty body and `complete` false. A limit
  // of 0 means no limit: the whole body is kept.
  for (const auto& c : std::vector<Case>{{200, 99, true, false},
                                         {200, 100, false, true},
                                         {500, 99, false, false},
                                         {500, 0, false, true}}) {
    SCOPED_TRACE(std::to_string(c.status) + " over " + std::to_string(c.max_body));
    RawHttpServer server([&](const RawRequest&) { return answer(c.status, big, "text/plain"); });
    HttpRequest request;
    request.url = server.url() + "/";
    request.max_body = c.max_body;
    if (c.decode_error) {
      EXPECT_THROW(http_send(request), DecodeError);
      continue;
    }
    HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.complete, c.complete);
    EXPECT_EQ(response.body, c.complete ? big : "");
  }
}

TEST(HttpTransport, AnAnswerCutShortFailsASuccessButKeepsAnErrorStatus) {
  for (int status : {200, 502}) {
    SCOPED_TRACE(status);
    // The head promises 1000 bytes and 9 follow. For a 200 that is a NetworkError; for a 502 the
    // status is still worth having, so the response is returned with the partial body dropped and
    // `complete` false.
    RawHttpServer server([&](const RawRequest&) { return cut_short(status, 1000, "only this"); });
    HttpRequest request;
    request.url = server.url() + "/";
    if (status == 200) {
      EXPECT_THROW(http_send(request), NetworkError);
      continue;
    }
    HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, status);
    EXPECT_FALSE(response.complete);
    EXPECT_EQ(response.body, "");
  }
}

TEST(HttpTransport, ASilentServerTimesOut) {
  RawHttpServer server([](const RawRequest&) { return RawReply{"", {}, true, {}}; });
  HttpRequest request;
  request.url = server.url() + "/";
  request.timeout = 0.3;
  // Caught by hand because the message matters too: "timed out" tells this failure from other
  // network errors. ADD_FAILURE covers a call that returns normally.
  try {
    http_send(request);
    ADD_FAILURE() << "no time-out";
  } catch (const NetworkError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
}

TEST(HttpTransport, TheDeadlineEndsATricklingAnswer) {
  // A byte every 20 ms keeps each wait short, so only the deadline can end it.
  RawHttpServer server([](const RawRequest&) {
    // At 20 ms a byte the 100000 bytes would take over half an hour, far beyond both limits set
    // below.
    return RawReply{
        RawHttpServer::reply(200, std::string(100000, 'x'), "text/plain"), {}, false, 20ms};
  });
  HttpRequest request;
  request.url = server.url() + "/";
  request.timeout = 10;
  request.deadline = 0.3;
  try {
    http_send(request);
    ADD_FAILURE() << "the deadline did not end the exchange";
  } catch (const NetworkError& e) {
    // The wording differs from the "timed out" of a silent server, which shows that the deadline
    // ended the exchange and not the timeout.
    EXPECT_NE(std::string(e.what()).find("longer than"), std::string::npos) << e.what();
  }
}

TEST(HttpTransport, ARefusedConnectionIsANetworkError) {
  int port = 0;
  {
    // The server lives only in this inner block. It is there to obtain a port that was just in use
    // and is closed again, so that the connection made afterwards finds nobody listening.
    RawHttpServer gone([](const RawRequest&) { return answer(200, ""); });
    port = gone.port();
  }
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  request.timeout = 5;
  EXPECT_THROW(http_send(request), NetworkError);
}

}  // namespace
}  // namespace vextrel
