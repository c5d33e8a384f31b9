#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "meld_stand_in.h"
#include "support/http_server.h"
#include "support/ws_server.h"
#include "vextrel_meld/channel.h"

namespace vextrel::meld {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MeldStandIn;
using testing::WsPeer;
using testing::WsServer;

// The exact error text of a call, or "" when it did not fail.
template <typename F>
std::string error_of(F&& f) {
  // Only exceptions derived from std::exception become text; anything else passes through and
  // fails the test that called this.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A Meld that answers request n with the texts replies[n-1] (in order); a
// request beyond the list, or with an empty list, gets a plain response.
WsServer::Script scripted(std::vector<std::vector<std::string>> replies) {
  // The replies are captured by value because the server runs the script after this function has
  // returned. The loop has no exit of its own and ends when recv() throws on a closed connection.
  return [replies](WsPeer& peer) {
    for (size_t n = 1;; ++n) {
      const Json request = parse_json(peer.recv());
      // The size test has to come first: with one entry, the second request would otherwise read
      // replies[1], past the end.
      if (n <= replies.size() && !replies[n - 1].empty()) {
        for (const auto& text : replies[n - 1]) peer.send(text);
      } else {
        // The request's own id is echoed, since the channel drops a response with another id and
        // would go on waiting.
        peer.send(dump_line({{"type", 10}, {"id", request["id"]}, {"data", nullptr}}));
      }
    }
  };
}

// The data is pasted in unquoted, so it must already be valid JSON text. The default id fits the
// first init of a new channel.
std::string init_answer(const std::string& data, int id = 1) {
  return R"({"type": 10, "id": )" + std::to_string(id) + R"(, "data": )" + data + "}";
}

// --- against real Qt WebChannel ---

TEST(MeldChannelQt, SendsInitThenRecordRequestsWithRisingIds) {
  REQUIRE_MELD_STAND_IN();
  MeldStandIn meld;
  MeldChannel ch(meld.url());
  // connect() returns the channel itself, which is what lets other tests chain
  // connect().record_clip().
  ASSERT_EQ(&ch.connect(), &ch);
  // Qt lists each method by its plain name first, so the name is what we send.
  EXPECT_EQ(ch.methods().at("sendCommand"), "sendCommand");
  EXPECT_EQ(ch.methods().at("sendCommandWithArgs"), "sendCommandWithArgs");
  // The length is sent as a whole number from 0 to 90: 120 becomes 90, 45.7 becomes 45 and -3
  // becomes 0.
  for (double seconds : {60.0, 120.0, 45.7, -3.0}) ch.record_clip(seconds);
  ch.close();

  ASSERT_TRUE(meld.process().wait_until(
      [](const auto& lines) {
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("command ", 0) == 0; }) == 4;
      },
      std::chrono::seconds(20)));
  EXPECT_THAT(meld.received(),
              ElementsAre(R"({"type": 3, "id": 1})",
                          R"({"type": 6, "object": "meld", "method": "sendCommandWithArgs", )"
                          R"("args": ["meld.recordClip", [60]], "id": 2})",
                          R"({"type": 6, "object": "meld", "method": "sendCommandWithArgs", )"
                          R"("args": ["meld.recordClip", [90]], "id": 3})",
                          R"({"type": 6, "object": "meld", "method": "sendCommandWithArgs", )"
                          R"("args": ["meld.recordClip", [45]], "id": 4})",
                          R"({"type": 6, "object": "meld", "method": "sendCommandWithArgs", )"
                          R"("args": ["meld.recordClip", [0]], "id": 5})"));
  EXPECT_THAT(meld.commands(), ElementsAre("meld.recordClip [60]", "meld.recordClip [90]",
                                           "meld.recordClip [45]", "meld.recordClip [0]"));
}

TEST(MeldChannelQt, FallsBackToThePlainCommand) {
  REQUIRE_MELD_STAND_IN();
  MeldStandIn meld("", {"--basic"});
  MeldChannel ch(meld.url());
  ch.connect().record_clip(60);
  EXPECT_EQ(ch.methods().count("sendCommandWithArgs"), 0u);
  ASSERT_TRUE(meld.process().wait_for_prefix("command ", std::chrono::seconds(20)));
  EXPECT_THAT(meld.commands(), ElementsAre("meld.recordClip []"));
  EXPECT_EQ(meld.received().back(), R"({"type": 6, "object": "meld", "method": "sendCommand", )"
                                    R"("args": ["meld.recordClip"], "id": 2})");
}

TEST(MeldChannelQt, NoMeldObjectIsReported) {
  REQUIRE_MELD_STAND_IN();
  // The object is published under another name, so the init answer arrives but has no "meld" key.
  MeldStandIn meld("", {"--object", "studio"});
  MeldChannel ch(meld.url());
  EXPECT_EQ(error_of([&] { ch.connect(); }),
            "Meld WebChannel has no 'meld' object (is the WebSocket Server enabled?)");
}

TEST(MeldChannel, NoServerListeningGivesTheConnectionError) {
  MeldChannel ch("ws://127.0.0.1:" + std::to_string(testing::refused_port()));
  EXPECT_THROW(ch.connect(), WebSocketError);
  EXPECT_NE(error_of([&] { ch.connect(); }), "");  // a text the caller can show
  ch.close();                                      // after a failed connect
  MeldChannel never;
  never.close();  // never connected
  EXPECT_EQ(never.url(), "ws://127.0.0.1:13376");
}

// --- against a scripted Meld, for answers Qt does not give ---

TEST(MeldChannel, DropsSignalsAndForeignResponses) {
  // The foreign response with id 99 carries an empty method list; if it were taken as the init
  // answer, record_clip would later find no sendCommand. In the second list the id "2" is a string
  // and must not match the number 2.
  WsServer server(scripted({
      {R"({"type": 1, "object": "meld", "signal": 5, "args": ["x"]})",
       R"({"type": 10, "id": 99, "data": {"meld": {"methods": []}}})", R"({"type": 2, "data": []})",
       init_answer(R"j({"meld": {"methods": [["sendCommand(QString)", 7]]}})j")},
      {R"({"type": 10, "id": 1, "data": "late answer to init"})",
       R"({"type": 10, "id": "2", "data": null})", R"({"type": 10, "id": 2, "data": 42})"},
  }));
  MeldChannel ch(server.url());
  ch.connect();
  // Getting 42 shows that both the late init answer and the string id were passed over.
  EXPECT_EQ(ch.record_clip(30)["data"], 42);
  EXPECT_EQ(ch.next_id(), 3);
}

// The table's value is what goes into the request's "method" field: a number when Meld listed a
// full signature, the name itself when it listed a plain name.
struct TableCase {
  const char* name;
  const char* methods;                // the init answer's "meld" → "methods"
  std::map<std::string, Json> table;  // expected methods()
  const char* record;                 // the record request sent, or "" when it must fail
};

TEST(MeldChannel, MethodTableRule) {
  // In the first case "ping" comes before "ping(int)" and keeps its name, while sendCommand keeps
  // index 7 and the later overload with 8 is ignored. The index 0 case makes sure that zero is not
  // mistaken for a missing method.
  const std::vector<TableCase> cases = {
      {"first pair per base name wins",
       R"j([["ping", 4], ["ping(int)", 4], ["sendCommand(QString)", 7], ["sendCommand(QString,int)", 8]])j",
       {{"ping", "ping"}, {"sendCommand", 7}},
       R"({"type": 6, "object": "meld", "method": 7, "args": ["meld.recordClip"], "id": 2})"},
      {"full signature is invoked by index",
       R"j([["sendCommandWithArgs(QString,QVariantList)", 12]])j",
       {{"sendCommandWithArgs", 12}},
       R"({"type": 6, "object": "meld", "method": 12, "args": ["meld.recordClip", [60]], "id": 2})"},
      {"plain name is invoked by name",
       R"([["sendCommandWithArgs", 12]])",
       {{"sendCommandWithArgs", "sendCommandWithArgs"}},
       R"({"type": 6, "object": "meld", "method": "sendCommandWithArgs", "args": ["meld.recordClip", [60]], "id": 2})"},
      {"index 0 is valid",
       R"j([["sendCommand(QString)", 0]])j",
       {{"sendCommand", 0}},
       R"({"type": 6, "object": "meld", "method": 0, "args": ["meld.recordClip"], "id": 2})"},
      {"empty list", "[]", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server(
        scripted({{init_answer(std::string(R"({"meld": {"methods": )") + c.methods + "}}")}}));
    MeldChannel ch(server.url());
    ch.connect();
    EXPECT_EQ(ch.methods(), c.table);
    if (*c.record) {
      ch.record_clip(60);
      server.stop();
      // Entry 0 is the init request, so entry 1 is the record request.
      EXPECT_EQ(server.received().at(1), c.record);
    } else {
      EXPECT_EQ(error_of([&] { ch.record_clip(60); }), "Meld API has no method sendCommand");
      EXPECT_EQ(ch.next_id(), 2);  // nothing was sent
    }
  }
}

TEST(MeldChannel, InitWithoutMeldObjectFails) {
  // A missing object, a null one, one without "methods" and data of the wrong type all give the
  // same message, so a caller has one text to handle.
  for (const char* data : {"null", "{}", R"({"other": {"methods": []}})", R"({"meld": {}})",
                           R"({"meld": null})", "[]"}) {
    SCOPED_TRACE(data);
    WsServer server(scripted({{init_answer(data)}}));
    MeldChannel ch(server.url());
    EXPECT_EQ(error_of([&] { ch.connect(); }),
              "Meld WebChannel has no 'meld' object (is the WebSocket Server enabled?)");
  }
  // Here the "data" key itself is absent, which must end in the same error as a null.
  WsServer no_data(scripted({{R"({"type": 10, "id": 1})"}}));
  EXPECT_THAT(error_of([&] { MeldChannel(no_data.url()).connect(); }), HasSubstr("no 'meld'"));
}

TEST(MeldChannel, BrokenAnswersReachTheCaller) {
  struct Case {
    const char* name;
    WsServer::Script script;
    const char* expected;  // part of the error text
  };
  // The expected text is matched as a substring. For the two lost connections it is empty and
  // matches anything, so there only the check for a non-empty error counts.
  const std::vector<Case> cases = {
      {"not JSON", scripted({{"hello"}}), "not a JSON object"},
      {"JSON but not an object", scripted({{"[10, 1]"}}), "not a JSON object"},
      {"closed while waiting",
       [](WsPeer& peer) {
         // Reading the request first makes sure the client has connected and sent its init before
         // the connection goes away.
         peer.recv();
         peer.close(1001, "bye");
       },
       ""},
      {"dropped while waiting",
       [](WsPeer& peer) {
         peer.recv();
         peer.drop();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server(c.script);
    const std::string error = error_of([&] { MeldChannel(server.url()).connect(); });
    EXPECT_NE(error, "");
    EXPECT_THAT(error, HasSubstr(c.expected));
  }
}

TEST(MeldChannel, ReceiveTimeOutEndsTheWait) {
  WsServer server([](WsPeer& peer) {
    peer.recv();
    peer.recv();  // never answers; ends when the client gives up
  });
  // The limit of 300 ms belongs to the connection made here, not to the channel, and has to come
  // out of connect() as a WebSocketTimeout.
  MeldChannel ch(server.url(), [](const std::string& url) -> std::shared_ptr<WebSocket> {
    return WebSocketConnection::connect(url, std::chrono::milliseconds(300));
  });
  EXPECT_THROW(ch.connect(), WebSocketTimeout);
}

TEST(MeldChannel, TheTimeOutBoundsTheWholeCallWhateverElseMeldSends) {
  struct Case {
    const char* name;
    std::string chatter;  // sent every 50 ms after the record request; "" sends nothing
  } cases[] = {
      {"signals", R"({"type": 1, "object": "meld", "signal": 5, "args": ["x"]})"},
      {"another call's response", R"({"type": 10, "id": 99, "data": null})"},
      {"silence", ""},
  };
  // A limit that started again with each message would never run out here: 200 messages 50 ms
  // apart last about 10 seconds, far beyond the 0.5 second limit and the 5 seconds the test waits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server([&](WsPeer& peer) {
      const Json init = parse_json(peer.recv());
      peer.send(init_answer(R"j({"meld": {"methods": [["sendCommand(QString)", 7]]}})j",
                            init["id"].get<int>()));
      peer.recv();
      // In the silent case this second recv() blocks until the client closes and then throws, so
      // the sending loop is not reached.
      if (c.chatter.empty()) peer.recv();  // ends when the client gives up
      for (int i = 0; i < 200; ++i) {
        peer.send(c.chatter);  // throws once the client has given up
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    MeldChannel ch(server.url(), {}, 0.5);
    ch.connect();
    // The call runs on another thread so that the test can measure it from outside and report one
    // that overruns.
    auto call = std::async(std::launch::async, [&ch] { ch.record_clip(30); });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the call was not bounded";
    EXPECT_THROW(call.get(), WebSocketTimeout);
    EXPECT_THROW(ch.record_clip(30), WebSocketError);  // closed: drop it and build a new one
  }
}

TEST(MeldChannel, FactoryConnectionIsUsedAndReconnectKeepsTheTable) {
  // Each init gets its own method list: the first connection's, then another.
  WsServer server([](WsPeer& peer) {
    // Ids keep rising across connections: init 1, record 2, then init 3 on the second connection.
    // The id therefore tells the script which method list to send.
    for (;;) {
      const Json request = parse_json(peer.recv());
      Json data = nullptr;
      if (request["type"] == 3) {
        data = request["id"] == 1
                   ? parse_json(R"j({"meld": {"methods": [["sendCommand(QString)", 7]]}})j")
                   : parse_json(R"({"meld": {"methods": [["sendCommand", 9], ["x", 1]]}})");
      }
      peer.send(dump_line({{"type", 10}, {"id", request["id"]}, {"data", data}}));
    }
  });
  std::vector<std::string> asked;
  // The .invalid domain is reserved and does not resolve, so the test can pass only if the channel
  // uses the factory's connection.
  MeldChannel ch("ws://meld.invalid:1", [&](const std::string& url) -> std::shared_ptr<WebSocket> {
    asked.push_back(url);
    return WebSocketConnection::connect(server.url(), std::chrono::seconds(5));
  });
  ch.connect().record_clip(30);
  ch.connect();  // a second init on a new connection: id 3, earlier entries stay
  ch.close();
  EXPECT_THAT(asked, ElementsAre("ws://meld.invalid:1", "ws://meld.invalid:1"));
  // The second init lists sendCommand by plain name, which alone would give the name as value; the
  // earlier index 7 stays, and only the new "x" is added.
  EXPECT_EQ(ch.methods().at("sendCommand"), 7);
  EXPECT_EQ(ch.methods().at("x"), "x");
  EXPECT_EQ(ch.next_id(), 4);
  server.stop();
  EXPECT_EQ(server.received().back(), R"({"type": 3, "id": 3})");
}

}  // namespace
}  // namespace vextrel::meld
