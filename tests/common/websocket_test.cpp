/*
 * Drives a WebSocketConnection client against local peers and checks echoed text, failed connects,
 * unusable URLs, time-outs and closes from either end. A WsServer runs a handler that plays the
 * remote side on a WsPeer while the test body acts as the client, so the two sides meet only
 * through messages, closes and a few promises. Where the peer must stay silent, its handler waits
 * on a promise that the test fulfils last, with a ten-second limit so that a failed test still
 * ends. The kind of exception matters as much as its text, since callers tell time-outs, closes
 * and other errors apart by type.
 */
#include "vextrel_client/websocket.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ws_server.h"

namespace vextrel {
namespace {

using testing::SilentListener;
using testing::WsPeer;
using testing::WsServer;
using namespace std::chrono_literals;

TEST(WebSocketConnection, ExchangesTextMessagesBothWays) {
  WsServer server([](WsPeer& peer) {
    // The loop has no exit of its own, so only an exception out of recv or send can end this
    // handler.
    for (;;) peer.send("echo:" + peer.recv());
  });
  auto ws = WebSocketConnection::connect(server.url() + "/some/path", 5s);
  // The last text is 200000 bytes long, more than the 65535 that a 16-bit WebSocket frame length
  // can express, so long messages are covered as well as short ones.
  for (const std::string& text :
       std::vector<std::string>{"one", "", "caf\xc3\xa9 {\"op\": 6}", std::string(200000, 'x')}) {
    ws->send_text(text);
    EXPECT_EQ(ws->recv_text(), "echo:" + text);
  }
  ws->close();
  // A second close has to be harmless: an exception here would fail the test.
  ws->close();
  EXPECT_THROW(ws->send_text("after close"), WebSocketError);
}

TEST(WebSocketConnection, FailuresCarryReadableMessages) {
  SilentListener silent;
  // A port that was just free: nothing listens there.
  int free_port;
  {
    // The silent listener is still open at this point, so the probe cannot be given its port.
    // Leaving the block gives the probe's port up again.
    SilentListener probe;
    free_port = probe.port();
  }
  struct Case {
    std::string url;
    std::chrono::milliseconds wait;
    std::string message_part;
    bool timeout;
  } cases[] = {
      // Windows tries a refused connection again for about two seconds before it gives up.
      {"ws://127.0.0.1:" + std::to_string(free_port), 10s, testing::connection_refused_text(),
       false},
      {"ws://127.0.0.1:" + std::to_string(silent.port()), 200ms, "no answer within 0.2 seconds",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Which handler runs is part of the check: the silent peer must end in WebSocketTimeout, the
    // refused port in another WebSocketError that names the URL.
    try {
      WebSocketConnection::connect(c.url, c.wait);
      ADD_FAILURE() << "connected";
    } catch (const WebSocketTimeout& e) {
      EXPECT_TRUE(c.timeout);
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    } catch (const WebSocketError& e) {
      EXPECT_FALSE(c.timeout);
      EXPECT_NE(std::string(e.what()).find("cannot connect to " + c.url), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(WebSocketConnection, RejectsUnusableUrls) {
  // In order: two schemes that are not accepted, no host, a port without a host, a port that is
  // not a number, a port above 65535, and an IPv6 bracket that is never closed.
  for (const char* url : {"http://127.0.0.1:80", "wss://127.0.0.1:443", "ws://", "ws://:80",
                          "ws://host:http", "ws://host:70000", "ws://[::1"}) {
    EXPECT_THROW(WebSocketConnection::connect(url, 200ms), std::invalid_argument) << url;
  }
}

TEST(WebSocketConnection, ReceiveTimeOutEndsTheConnectionForGood) {
  std::promise<void> release;
  // A shared_future can be copied into the handler, which a plain future, being move-only, cannot.
  auto released = release.get_future().share();
  WsServer server([released](WsPeer& peer) {
    peer.recv();
    released.wait_for(10s);  // says nothing until the test is done
  });
  // recv_text takes no limit of its own, so this one second has to cover it too. The handler stays
  // silent for up to ten, so the client gives up first.
  auto ws = WebSocketConnection::connect(server.url(), 1s);
  ws->send_text("hello");
  EXPECT_THROW(ws->recv_text(), WebSocketTimeout);
  try {
    ws->send_text("again");
    ADD_FAILURE() << "a timed-out connection was used again";
  } catch (const WebSocketTimeout&) {
    ADD_FAILURE() << "expected the closed-connection error";
  } catch (const WebSocketError& e) {
    EXPECT_NE(std::string(e.what()).find("is closed"), std::string::npos) << e.what();
  }
  // Lets the handler return now instead of sitting out its ten seconds.
  release.set_value();
}

TEST(WebSocketConnection, PeerCloseAndDropAreErrors) {
  struct Case {
    std::string name;
    std::function<void(WsPeer&)> ending;
    int code;  // expected close code; -1 when no close frame comes
    std::string message_part;
  } cases[] = {
      {"close frame with reason", [](WsPeer& p) { p.close(4009, "Authentication failed."); }, 4009,
       "closed the connection (code 4009: Authentication failed.)"},
      {"close frame without reason", [](WsPeer& p) { p.close(1000); }, 1000,
       "closed the connection (code 1000)"},
      {"dropped TCP connection", [](WsPeer& p) { p.drop(); }, -1, "broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server([&](WsPeer& peer) {
      // Waiting for the client's message first keeps the ending from racing with send_text below.
      peer.recv();
      c.ending(peer);
    });
    auto ws = WebSocketConnection::connect(server.url(), 5s);
    ws->send_text("identify");
    try {
      ws->recv_text();
      ADD_FAILURE() << "received a message";
    } catch (const WebSocketClosed& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    } catch (const WebSocketError& e) {
      // An error without a close code is right only for the dropped connection, the case marked
      // -1.
      EXPECT_EQ(c.code, -1) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    EXPECT_THROW(ws->recv_text(), WebSocketError);
  }
}

TEST(WebSocketConnection, CloseFromAnotherThreadEndsAWaitingReceive) {
  std::promise<void> got_request;
  std::promise<void> release;
  auto released = release.get_future().share();
  WsServer server([&, released](WsPeer& peer) {
    peer.recv();
    got_request.set_value();
    released.wait_for(10s);
  });
  auto ws = WebSocketConnection::connect(server.url(), 10s);
  ws->send_text("request");
  // The lambda copies the handle, so the receiving thread keeps its own hold on the connection.
  auto waiting = std::async(std::launch::async, [ws] { return ws->recv_text(); });
  ASSERT_EQ(got_request.get_future().wait_for(10s), std::future_status::ready);
  ws->close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "close did not end the receive";
  try {
    waiting.get();
    ADD_FAILURE() << "received a message";
  } catch (const WebSocketTimeout& e) {
    // The connection's own limit is ten seconds as well, so a receive that merely ran out of time
    // must not pass for one ended by close.
    ADD_FAILURE() << "ended by the time-out instead: " << e.what();
  } catch (const WebSocketError& e) {
    EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos) << e.what();
  }
  release.set_value();
}

}  // namespace
}  // namespace vextrel
