/*
 * Drives OBSClient against a scripted WebSocket server on a local port, so that the handshake, the
 * matching of responses to requests, the time-outs and closing are tried over a real connection. A
 * test hands WsServer a script that plays the OBS side, connects the client to the server's port
 * and compares what the client returns or throws. Where the client's own messages matter, the
 * server is stopped first and its record of them is read afterwards. Scripts run alongside the
 * test body, so a test that depends on timing joins the two with promises and futures.
 */
#include "vextrel_desktop/obsws.h"

#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/ws_server.h"

namespace vextrel::desktop {
namespace {

using testing::WsPeer;
using testing::WsServer;
using namespace std::chrono_literals;

// The example of the published obs-websocket 5 protocol description.
const std::string PASSWORD = "supersecretpassword";
const std::string SALT = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
const std::string CHALLENGE = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
// Base64 of the SHA-256 of two joined texts: the Base64 SHA-256 of password plus salt, then the
// challenge. A change to any of the three inputs means working this value out again.
const std::string EXPECTED_AUTH = "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=";

// With no authentication object in the Hello, the client must connect whether or not it holds a
// password. The op numbers used here are 0 Hello, 1 Identify, 2 Identified, 5 event, 6 request and
// 7 response.
const std::string HELLO = R"({"op": 0, "d": {"obsWebSocketVersion": "5.1.0", "rpcVersion": 1}})";
const std::string HELLO_AUTH = R"({"op": 0, "d": {"obsWebSocketVersion": "5.1.0", "rpcVersion": 1,
  "authentication": {"challenge": ")" +
                               CHALLENGE + R"(", "salt": ")" + SALT + R"("}}})";
const std::string IDENTIFIED = R"({"op": 2, "d": {"negotiatedRpcVersion": 1}})";

// Builds the answer to `request` by copying its type and id, since the client matches on the id. A
// null `status` leaves requestStatus out, and an absent `data` leaves responseData out, which is
// not the same message as one with an empty object.
std::string response(const Json& request, const Json& status,
                     const std::optional<Json>& data = std::nullopt) {
  Json d = Json::object();
  d["requestType"] = request["d"]["requestType"];
  d["requestId"] = request["d"]["requestId"];
  if (!status.is_null()) d["requestStatus"] = status;
  if (data) d["responseData"] = *data;
  return dump_line(Json{{"op", 7}, {"d", d}});
}

// An OBS stand-in: the handshake without a password, then `respond` for every request.
WsServer::Script obs_script(std::function<void(WsPeer&, const Json&)> respond) {
  return [respond](WsPeer& peer) {
    peer.send(HELLO);
    // Takes the Identify off the connection, so that `respond` is handed requests only.
    peer.recv();
    peer.send(IDENTIFIED);
    // Only an exception leaves this loop; that is how the script ends once the client has gone.
    for (;;) respond(peer, parse_json(peer.recv()));
  };
}

TEST(AuthString, MatchesKnownVectors) {
  EXPECT_EQ(auth_string(PASSWORD, SALT, CHALLENGE), EXPECTED_AUTH);
  // The password counts by its UTF-8 bytes.
  EXPECT_EQ(auth_string("p\xc3\xa4ssw\xc3\xb6rd", "salt", "chal"),
            "qVaLOYAaxJE3d2DFwIHxTnRK9KBSaar3z1v0vjgRdt4=");
}

TEST(OBSClient, HandshakeOutcomes) {
  // OK means connect() returned, AUTH that it threw AuthError, PLAIN that it threw another
  // runtime_error.
  enum Kind { OK, AUTH, PLAIN };
  struct Case {
    std::string name;
    std::string hello;
    std::string password;
    std::function<void(WsPeer&)> answer;  // the server's move after reading the Identify
    Kind kind;
    std::string message;  // exact, or a prefix when it ends with "("
    // False where the Hello alone must make the client give up, so that nothing at all is sent.
    bool identify_sent;
  };
  auto identified = [](WsPeer& p) { p.send(IDENTIFIED); };
  // Once a password was asked for and the Identify sent, anything but an Identified counts as a
  // rejected password: a close, an event, broken JSON or silence. The event case has its message
  // without a "(", so there the text must match exactly, with no reason added.
  const Case cases[] = {
      {"no password asked, none held", HELLO, "", identified, OK, "", true},
      {"no password asked, one held", HELLO, PASSWORD, identified, OK, "", true},
      {"empty authentication object", R"({"op": 0, "d": {"authentication": {}}})", PASSWORD,
       identified, OK, "", true},
      {"password asked and held", HELLO_AUTH, PASSWORD, identified, OK, "", true},
      {"password asked, none held", HELLO_AUTH, "", identified, AUTH,
       "OBS websocket needs a password", false},
      {"first message is not a Hello", R"({"op": 5, "d": {"eventType": "X"}})", "", identified,
       PLAIN, "not an obs-websocket v5 server", false},
      {"refused with close code 4009", HELLO_AUTH, "wrong",
       [](WsPeer& p) { p.close(4009, "Authentication failed."); }, AUTH,
       "OBS rejected the password (", true},
      {"answer is an event", HELLO_AUTH, PASSWORD,
       [](WsPeer& p) { p.send(R"({"op": 5, "d": {}})"); }, AUTH, "OBS rejected the password", true},
      {"answer is not JSON", HELLO_AUTH, PASSWORD, [](WsPeer& p) { p.send("{oops"); }, AUTH,
       "OBS rejected the password (", true},
      {"no answer within the time-out", HELLO_AUTH, PASSWORD, [](WsPeer& p) { p.recv(); }, AUTH,
       "OBS rejected the password (", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server([&](WsPeer& peer) {
      peer.send(c.hello);
      peer.recv();
      c.answer(peer);
      // Keeps the connection open after the answer, so that the script does not end it before the
      // client has been examined.
      peer.recv();
    });
    // The short time-out of 1.0 keeps the case without an answer quick; the null factory leaves
    // the client to connect by itself.
    OBSClient client("127.0.0.1", server.port(), c.password, nullptr, 1.0);
    Kind got = OK;
    std::string message;
    try {
      client.connect();
    } catch (const AuthError& e) {
      got = AUTH;
      message = e.what();
    } catch (const std::runtime_error& e) {
      got = PLAIN;
      message = e.what();
    }
    EXPECT_EQ(got, c.kind) << message;
    // The text after the bracket is the transport's own wording, so only the part up to it is
    // compared. The check for an empty message must come first, as back() on an empty string is
    // undefined.
    if (!c.message.empty() && c.message.back() == '(') {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(client.connected(), c.kind == OK);
    client.close();
    // Stopped before the record is read, so the script is no longer running when the messages are
    // counted.
    server.stop();

    auto received = server.received();
    ASSERT_EQ(received.size(), c.identify_sent ? 1u : 0u);
    if (!c.identify_sent) continue;
    Json identify = parse_json(received[0]);
    EXPECT_EQ(identify["op"], 1);
    EXPECT_EQ(identify["d"]["rpcVersion"], 1);
    // Zero subscribes to no events, which leaves little but responses for the client to read.
    EXPECT_EQ(identify["d"]["eventSubscriptions"], 0);
    // The wrong password falls in neither branch: its Identify is counted above, but its
    // authentication value is not compared.
    if (c.hello == HELLO_AUTH && c.password == PASSWORD) {
      EXPECT_EQ(identify["d"]["authentication"], EXPECTED_AUTH);
    } else if (c.hello != HELLO_AUTH) {
      EXPECT_FALSE(identify["d"].contains("authentication"));
    }
  }
}

TEST(OBSClient, RejectedPasswordNamesTheTransportReason) {
  WsServer server([](WsPeer& peer) {
    peer.send(HELLO_AUTH);
    peer.recv();
    peer.close(4009, "Authentication failed.");
  });
  OBSClient client("127.0.0.1", server.port(), "wrong");
  try {
    client.connect();
    FAIL() << "connected";
  } catch (const AuthError& e) {
    // The close code sent by the server has to show up in the message, so a user can tell a
    // refusal from a lost connection.
    EXPECT_NE(std::string(e.what()).find("4009"), std::string::npos) << e.what();
  }
}

TEST(OBSClient, ConnectionFailuresAreTheTransportsOwn) {
  int free_port;
  {
    // The probe server lives only to the end of this block. What remains is a port number that was
    // just given up, so the client finds no listener there.
    WsServer probe([](WsPeer&) {});
    free_port = probe.port();
  }
  OBSClient client("127.0.0.1", free_port);
  EXPECT_THROW(client.connect(), WebSocketError);
}

TEST(OBSClient, CallsSkipForeignMessagesAndReportFailures) {
  WsServer server(obs_script([](WsPeer& peer, const Json& req) {
    const std::string type = req["d"]["requestType"];
    Json ok = {{"result", true}, {"code", 100}};
    if (type == "GetVersion") {
      // Three messages that are not the answer go out first: an event, a response with a foreign
      // id and an array. Had the client taken the second, the call would return {"x": 1} instead
      // of the version.
      peer.send(R"({"op": 5, "d": {"eventType": "SceneCreated", "eventData": {}}})");
      peer.send(R"({"op": 7, "d": {"requestType": "GetVersion", "requestId": "other",
                   "requestStatus": {"result": true, "code": 100}, "responseData": {"x": 1}}})");
      peer.send(R"([7, "not an object"])");
      peer.send(response(req, ok, Json{{"obsWebSocketVersion", "5.1.0"}}));
    } else if (type == "Echo") {
      peer.send(response(req, ok, req["d"]["requestData"]));
    } else if (type == "NoData") {
      // Here responseData is missing, while EmptyData sends it as {}; the caller must get an empty
      // object for both.
      peer.send(response(req, ok));
    } else if (type == "EmptyData") {
      peer.send(response(req, ok, Json::object()));
    } else if (type == "StartReplayBuffer") {
      peer.send(response(req, {{"result", false}, {"code", 500}, {"comment", "busy"}}));
    } else if (type == "SaveReplayBuffer") {
      peer.send(response(req, {{"result", false}, {"code", 604}}));
    } else {
      peer.send(response(req, nullptr));  // no requestStatus at all
    }
  }));
  OBSClient client("127.0.0.1", server.port());
  client.connect();

  EXPECT_EQ(client.call("GetVersion"), (Json{{"obsWebSocketVersion", "5.1.0"}}));
  EXPECT_EQ(client.call("NoData"), Json::object());
  EXPECT_EQ(client.call("EmptyData"), Json::object());
  Json data = {{"parameterCategory", "SimpleOutput"}, {"parameterValue", "true"}};
  EXPECT_EQ(client.call("Echo", data), data);
  EXPECT_EQ(client.call("Echo"), Json::object());  // no data goes out as {}

  // The message is the request, the code in brackets and then the comment, if there is one.
  // Without a comment no blank may trail, and without a requestStatus the code is 0.
  struct Failure {
    std::string request;
    int code;
    std::string comment;
    std::string message;
  } failures[] = {
      {"StartReplayBuffer", 500, "busy", "StartReplayBuffer failed (500) busy"},
      {"SaveReplayBuffer", 604, "", "SaveReplayBuffer failed (604)"},
      {"Unknown", 0, "", "Unknown failed (0)"},
  };
  for (const auto& f : failures) {
    try {
      client.call(f.request);
      ADD_FAILURE() << f.request << " succeeded";
    } catch (const OBSError& e) {
      EXPECT_EQ(e.what(), f.message);
      EXPECT_EQ(e.request(), f.request);
      EXPECT_EQ(e.code(), f.code);
      EXPECT_EQ(e.comment(), f.comment);
    }
  }
  // A refused request leaves the connection usable.
  EXPECT_EQ(client.call("GetVersion")["obsWebSocketVersion"], "5.1.0");
  client.close();
  server.stop();

  auto received = server.received();
  // The five are GetVersion, NoData, EmptyData and Echo twice; the three are the refused requests;
  // the last one is the GetVersion after them. That makes 10, and any retry or extra message would
  // break the count.
  ASSERT_EQ(received.size(), 1u + 5 + 3 + 1);  // Identify, then the requests
  std::set<std::string> ids;
  for (size_t i = 1; i < received.size(); ++i) {
    Json req = parse_json(received[i]);
    EXPECT_EQ(req["op"], 6);
    ASSERT_TRUE(req["d"]["requestData"].is_object());
    std::string id = req["d"]["requestId"];
    // A UUID written without its dashes: 32 hex digits, with the version digit at index 12 and the
    // variant digit at index 16.
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << "UUID version: " << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << "UUID variant: " << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), received.size() - 1) << "a request id was used twice";
  EXPECT_EQ(parse_json(received[1])["d"]["requestData"], Json::object());
}

TEST(OBSClient, ConcurrentCallsEachGetTheirOwnResponse) {
  // The reply carries the request's type back, so a thread handed the other thread's response sees
  // the wrong letter.
  WsServer server(obs_script([](WsPeer& peer, const Json& req) {
    peer.send(
        response(req, {{"result", true}, {"code", 100}}, Json{{"type", req["d"]["requestType"]}}));
  }));
  OBSClient client("127.0.0.1", server.port());
  client.connect();
  auto worker = [&client](std::string type) {
    for (int i = 0; i < 25; ++i)
      if (client.call(type)["type"] != type) return false;
    return true;
  };
  auto a = std::async(std::launch::async, worker, "A");
  auto b = std::async(std::launch::async, worker, "B");
  // get() also rethrows whatever a call threw in the worker, so a failed call fails the test as
  // well.
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST(OBSClient, CallFailsWithTheTransportErrorOnTimeOutAndOnClose) {
  std::promise<void> got_request;
  std::promise<void> release;
  // Shared, because the script keeps its own copy of the future by value.
  auto released = release.get_future().share();
  // Serves both clients below. "Slow" falls through without a reply, so its call can end only by
  // the time-out; "Hang" reports its arrival first.
  WsServer server(obs_script([&, released](WsPeer&, const Json& req) {
    if (req["d"]["requestType"] == "Hang") {
      got_request.set_value();
      // Bounded, so the script still ends if an assertion leaves the test before `release` is set.
      released.wait_for(10s);
    }
  }));

  {
    OBSClient client("127.0.0.1", server.port(), "", nullptr, 1.0);
    client.connect();
    EXPECT_THROW(client.call("Slow"), WebSocketTimeout);
  }

  // The long time-out leaves room for close() to end the call well before the clock does.
  OBSClient client("127.0.0.1", server.port(), "", nullptr, 10.0);
  client.connect();
  auto waiting = std::async(std::launch::async, [&client] { client.call("Hang"); });
  // Closing earlier could hit a call that had not yet been sent; from here on the request is known
  // to have reached the server.
  ASSERT_EQ(got_request.get_future().wait_for(10s), std::future_status::ready);
  client.close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "close did not end the call";
  try {
    // Rethrows what the call threw on the other thread. A WebSocketError that is not a time-out
    // shows that close() woke it.
    waiting.get();
    ADD_FAILURE() << "the call succeeded";
  } catch (const WebSocketTimeout& e) {
    ADD_FAILURE() << "ended by the time-out instead: " << e.what();
  } catch (const WebSocketError&) {
  }
  EXPECT_FALSE(client.connected());
  // Lets the script go before the server is destroyed, which would otherwise have to wait out the
  // rest of its 10 s.
  release.set_value();
}

TEST(OBSClient, TheTimeOutBoundsTheWholeCallWhateverElseThePeerSends) {
  struct Case {
    const char* name;
    std::function<std::string(const Json& request)> chatter;  // "" sends nothing
  } cases[] = {
      {"events", [](const Json&) { return std::string(R"({"op": 5, "d": {"eventType": "X"}})"); }},
      {"another request's response",
       [](const Json& request) {
         // response() copies the id from what it is given, so changing it in a copy of the request
         // yields a well-formed answer to somebody else.
         Json other = request;
         other["d"]["requestId"] = "someone-else";
         return response(other, Json{{"result", true}, {"code", 100}});
       }},
      {"silence", [](const Json&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server(obs_script([&](WsPeer& peer, const Json& request) {
      // Something every 50 ms, never the answer, for far longer than the time-out.
      const std::string text = c.chatter(request);
      if (text.empty()) peer.recv();  // ends when the client gives up
      // 200 rounds of 50 ms make 10 s, against a time-out of 0.5 and a wait of 5 s below. A client
      // that started its time-out afresh with each message would still be waiting when the test
      // gives up.
      for (int i = 0; i < 200; ++i) {
        peer.send(text);  // throws once the client has given up
        std::this_thread::sleep_for(50ms);
      }
    }));
    OBSClient client("127.0.0.1", server.port(), "", nullptr, 0.5);
    client.connect();
    auto call = std::async(std::launch::async, [&client] { client.call("GetVersion"); });
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "the call was not bounded";
    EXPECT_THROW(call.get(), WebSocketTimeout);
    // A call that timed out also drops the connection, so a late answer cannot reach a later call.
    EXPECT_FALSE(client.connected());
  }
}

TEST(OBSClient, DefaultsFactoryAndCloseAtAnyTime) {
  OBSClient plain;
  EXPECT_EQ(plain.url(), "ws://127.0.0.1:4455");
  EXPECT_EQ(plain.password(), "");
  EXPECT_EQ(plain.timeout(), 5.0);
  // Closing is allowed before any connect and more than once; a call without a connection throws
  // instead of connecting by itself.
  plain.close();
  plain.close();
  EXPECT_THROW(plain.call("GetVersion"), std::runtime_error);

  WsServer server(obs_script([](WsPeer& peer, const Json& req) {
    peer.send(response(req, {{"result", true}, {"code", 100}}));
  }));
  std::vector<std::string> asked;
  // The factory is given the URL made from host and port and returns the connection to use. This
  // one notes the URL and goes to the local server, so the name obs.invalid is never looked up.
  OBSClient client("obs.invalid", 1234, "", [&](const std::string& url) {
    asked.push_back(url);
    return WebSocketConnection::connect(server.url(), 5s);
  });
  client.connect();
  // Holds exactly one entry, so connect() asked the factory once.
  EXPECT_EQ(asked, std::vector<std::string>{"ws://obs.invalid:1234"});
  EXPECT_EQ(client.call("GetVersion"), Json::object());
  client.close();
  client.close();
  EXPECT_FALSE(client.connected());
}

}  // namespace
}  // namespace vextrel::desktop
