/*
 * Turns Boost.Beast's asynchronous stream into blocking calls with a time limit. Each operation
 * starts an async call whose handler sets a local `done` flag, then runs the connection's own
 * event loop on the calling thread until the work ends or the limit passes. An Impl::Use object
 * brackets each send and receive: it refuses a finished connection, marks the loop as busy and,
 * unless success was reported, closes the connection for good. close() reads the same two flags
 * under the mutex to decide whether it may use the stream itself or must post the drop to the
 * thread running the loop.
 */
#include "vextrel_client/websocket.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace vextrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct Endpoint {
  std::string host;  // for the resolver: no brackets around an IPv6 address
  std::string port;
  std::string authority;  // for the Host header, as written in the URL
  std::string target;
};

Endpoint parse_url(const std::string& url) {
  const std::string scheme = "ws://";
  auto bad = [&](const char* why) {
    return std::invalid_argument("cannot use the WebSocket URL \"" + url + "\": " + why);
  };
  if (url.size() < scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), url.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    throw bad("it does not begin with ws://");
  std::string rest = url.substr(scheme.size());
  Endpoint e;
  size_t end = rest.find_first_of("/?#");
  e.authority = rest.substr(0, end);
  e.target = end == std::string::npos ? "/" : rest.substr(end);
  if (!e.target.empty() && e.target[0] != '/') e.target = "/" + e.target;
  // A fragment is not part of a request. The slash was put in front beforehand, so "#x" ends as
  // "/" and not as an empty target.
  if (auto hash = e.target.find('#'); hash != std::string::npos) e.target.resize(hash);
  if (e.authority.find('@') != std::string::npos) throw bad("user names are not supported");

  std::string port;
  if (!e.authority.empty() && e.authority[0] == '[') {
    size_t close = e.authority.find(']');
    if (close == std::string::npos) throw bad("unclosed \"[\" in the host");
    e.host = e.authority.substr(1, close - 1);
    std::string after = e.authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw bad("unexpected text after the host");
      port = after.substr(1);
    }
  } else {
    size_t colon = e.authority.rfind(':');
    e.host = e.authority.substr(0, colon);
    if (colon != std::string::npos) port = e.authority.substr(colon + 1);
  }
  if (e.host.empty()) throw bad("no host");
  if (port.empty()) port = "80";
  // Five digits at most keep std::stoi from overflowing; "99999" passes here and fails the range
  // test below.
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw bad("the port is not a number");
  int n = std::stoi(port);
  if (n < 1 || n > 65535) throw bad("the port is out of range");
  e.port = port;
  return e;
}

// Milliseconds as text for error messages: 1500 gives "1.5 seconds", 1000 gives "1 second".
std::string seconds_text(WebSocketConnection::Timeout t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(t.count()) / 1000.0);
  return std::string(buf) + (t == std::chrono::seconds(1) ? " second" : " seconds");
}

}  // namespace

WebSocketConnection::Timeout timeout_from_seconds(double seconds) {
  using Timeout = WebSocketConnection::Timeout;
  // Written as a negation so that NaN, which fails every comparison, also ends as zero.
  if (!(seconds > 0)) return Timeout(0);
  // Rounding up keeps a tiny positive time-out from becoming zero: 0.0004 s is 0.4 ms and gives 1
  // ms. The cap keeps infinity and huge values within the integer's range.
  double ms = std::min(std::ceil(seconds * 1000.0), 1e12);
  return Timeout(static_cast<Timeout::rep>(ms));
}

struct WebSocketConnection::Impl {
  Impl(std::string u, Timeout t) : url(std::move(u)), timeout(t) {}

  const std::string url;
  const Timeout timeout;
  asio::io_context ioc;
  // Declared after `ioc` because it is built on it and must be destroyed before it.
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;

  // `running`: a thread is inside an operation and owns `ioc` and `ws`.
  // `closed`: the connection is finished; nothing may use it any more.
  std::mutex mutex;
  bool running = false;
  bool closed = false;

  // Ends the TCP connection without a close frame. Errors are ignored, so calling it on a socket
  // that is already closed does no harm; a pending operation then completes with an error.
  void drop() noexcept {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // Runs the event loop until `done` or the time-out. On time-out the TCP
  // connection is dropped so the pending operation ends, and false is returned.
  bool run(const bool& done, Timeout limit) {
    // An io_context that ran out of work stays stopped, and run_for() would return at once without
    // this.
    ioc.restart();
    ioc.run_for(limit);
    if (done) return true;
    drop();
    ioc.restart();
    // The handler writes to the caller's local `done` and `error`, so it has to run before the
    // caller returns.
    ioc.run_for(std::chrono::seconds(1));  // lets the aborted operation finish
    return false;
  }

  // Holds the connection for one operation of the calling thread.
  class Use {
   public:
    // When this throws, the destructor does not run, so a refused operation leaves both flags as
    // they were.
    explicit Use(Impl& impl) : impl_(impl) {
      std::lock_guard lock(impl_.mutex);
      if (impl_.closed) throw WebSocketError("the connection to " + impl_.url + " is closed");
      impl_.running = true;
    }
    ~Use() {
      std::lock_guard lock(impl_.mutex);
      impl_.running = false;
      // Every exit without succeeded(), exceptions included, finishes the connection. When close()
      // came in during the operation, its posted drop may not have run before the loop ended, so
      // the drop is made here as well.
      if (!ok_ || impl_.closed) {
        impl_.closed = true;
        impl_.drop();
      }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    void succeeded() { ok_ = true; }
    // True when close() was called from another thread during the operation.
    bool closed_meanwhile() {
      std::lock_guard lock(impl_.mutex);
      return impl_.closed;
    }

   private:
    Impl& impl_;
    bool ok_ = false;
  };
};

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConnection::~WebSocketConnection() {
  // May block up to the time-out while the peer answers the close frame.
  close();
}

const std::string& WebSocketConnection::url() const {
  return impl_->url;
}
WebSocketConnection::Timeout WebSocketConnection::timeout() const {
  return impl_->timeout;
}

std::shared_ptr<WebSocketConnection> WebSocketConnection::connect(const std::string& url,
                                                                  Timeout timeout) {
  Endpoint endpoint = parse_url(url);
  auto impl = std::make_unique<Impl>(url, timeout);
  Impl& c = *impl;
  tcp::resolver resolver(c.ioc);
  bool done = false;
  beast::error_code error;
  // Three steps are chained: look up the name, connect, shake hands. Each handler either records
  // an error and sets `done` or starts the next step. They capture locals by reference, which
  // works because the loop runs inside this function.
  resolver.async_resolve(
      endpoint.host, endpoint.port,
      [&](beast::error_code ec, const tcp::resolver::results_type& results) {
        if (ec) {
          error = ec;
          done = true;
          return;
        }
        beast::get_lowest_layer(c.ws).async_connect(
            results, [&](beast::error_code ec2, const tcp::endpoint&) {
              if (ec2) {
                error = ec2;
                done = true;
                return;
              }
              beast::error_code ignored;
              beast::get_lowest_layer(c.ws).socket().set_option(tcp::no_delay(true), ignored);
              c.ws.async_handshake(endpoint.authority, endpoint.target, [&](beast::error_code ec3) {
                error = ec3;
                done = true;
              });
            });
      });
  // One run covers all three steps, so the time-out bounds their sum and not each one.
  c.ioc.run_for(timeout);
  if (!done) {
    // Either the lookup or a socket step may be pending, so both are cancelled before the loop
    // runs again for their handlers.
    resolver.cancel();
    c.drop();
    c.ioc.restart();
    c.ioc.run_for(std::chrono::seconds(1));
    c.closed = true;
    throw WebSocketTimeout("cannot connect to " + url + ": no answer within " +
                           seconds_text(timeout));
  }
  if (error) {
    c.drop();
    c.closed = true;
    throw WebSocketError("cannot connect to " + url + ": " + error.message());
  }
  c.ws.text(true);
  // The constructor is private, so std::make_shared cannot call it.
  return std::shared_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
}

void WebSocketConnection::send_text(std::string_view text) {
  Impl& c = *impl_;
  Impl::Use use(c);
  bool done = false;
  beast::error_code error;
  c.ws.text(true);
  // The buffer only points at `text`; the caller's characters must stay valid until run() returns.
  c.ws.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code ec, std::size_t) {
    error = ec;
    done = true;
  });
  bool in_time = c.run(done, c.timeout);
  // Tested first because a close() from another thread also makes the operation fail, and the
  // caller should hear the real cause.
  if (use.closed_meanwhile()) throw WebSocketError("the connection to " + c.url + " was closed");
  if (!in_time)
    throw WebSocketTimeout("sending to " + c.url + " took longer than " + seconds_text(c.timeout));
  if (error) throw WebSocketError("the connection to " + c.url + " broke: " + error.message());
  use.succeeded();
}

std::string WebSocketConnection::recv_text() {
  return recv_text_within(impl_->timeout);
}

std::string recv_text_until(WebSocket& ws, std::chrono::steady_clock::time_point deadline,
                            const std::string& what) {
  using namespace std::chrono;
  // Rounded up so that a remainder of 0.3 ms still waits 1 ms; a deadline already passed gives
  // zero or less and throws.
  const auto left = ceil<milliseconds>(deadline - steady_clock::now());
  if (left <= milliseconds(0)) throw WebSocketTimeout("no answer to " + what + " in time");
  return ws.recv_text_within(left);
}

std::string WebSocketConnection::recv_text_within(std::chrono::milliseconds limit) {
  Impl& c = *impl_;
  const Timeout wait = std::min<Timeout>(limit, c.timeout);
  Impl::Use use(c);
  bool done = false;
  beast::error_code error;
  c.buffer.clear();
  c.ws.async_read(c.buffer, [&](beast::error_code ec, std::size_t) {
    error = ec;
    done = true;
  });
  bool in_time = c.run(done, wait);
  if (use.closed_meanwhile()) throw WebSocketError("the connection to " + c.url + " was closed");
  if (!in_time)
    throw WebSocketTimeout("no message from " + c.url + " within " + seconds_text(wait));
  // This error means that the peer's close frame was read. Its code and text go into the message,
  // for example "code 4009: " and the reason, and also into the exception's own fields.
  if (error == websocket::error::closed) {
    const auto& reason = c.ws.reason();
    int code = static_cast<int>(reason.code);
    std::string detail = code == 0 ? "no close code" : "code " + std::to_string(code);
    std::string text(reason.reason.data(), reason.reason.size());
    if (!text.empty()) detail += ": " + text;
    throw WebSocketClosed(c.url + " closed the connection (" + detail + ")", code, text);
  }
  if (error) throw WebSocketError("the connection to " + c.url + " broke: " + error.message());
  // Throwing before succeeded() means that one binary message also ends the connection.
  if (!c.ws.got_text())
    throw WebSocketError(c.url + " sent a binary message where text was expected");
  std::string message = beast::buffers_to_string(c.buffer.data());
  c.buffer.clear();
  use.succeeded();
  return message;
}

void WebSocketConnection::close() noexcept {
  Impl& c = *impl_;
  {
    std::lock_guard lock(c.mutex);
    if (c.closed) return;
    // Set before the lock is released, so no new operation can start while the closing handshake
    // runs without the lock.
    c.closed = true;
    if (c.running) {
      // The thread inside the operation owns the socket: let it drop the connection.
      try {
        // Posting is allowed from any thread, while touching the socket from here would race with
        // the loop. If it throws, the destructor of Use still drops the connection because
        // `closed` is set.
        asio::post(c.ioc, [&c] { c.drop(); });
      } catch (...) {
      }
      return;
    }
    c.running = true;
  }
  try {
    if (c.ws.is_open()) {
      bool done = false;
      c.ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
      c.run(done, c.timeout);
    }
  } catch (...) {
  }
  std::lock_guard lock(c.mutex);
  c.drop();
  c.running = false;
}

}  // namespace vextrel
