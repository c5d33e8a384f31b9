/*
 * Runs one thread that accepts connections and one more for each connection, with an io_context of
 * its own. On that thread serve() does the handshake, runs the script and closes. WsPeer turns
 * asynchronous operations into blocking ones: it starts one, then runs the context until the
 * callback has set `done` or time is up. The threads share State, whose mutex guards the counter
 * and the lists. Shutdown goes in order: the acceptor first, then the connections.
 */
#include "support/ws_server.h"

#include <atomic>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace vextrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsServer::State {
  std::chrono::milliseconds io_timeout{};
  Script script;
  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};

  // Atomic because WsPeer's steps read it without taking the mutex.
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  int connections = 0;
  std::vector<std::string> received;
  std::vector<std::string> errors;
  // Kept so that stop() can interrupt a connection that is waiting in its own thread.
  std::vector<std::shared_ptr<asio::io_context>> peer_contexts;
  std::vector<std::thread> peer_threads;
};

struct WsPeer::Impl {
  Impl(std::shared_ptr<asio::io_context> c, tcp::socket s, WsServer::State& st)
      : ioc(std::move(c)), ws(std::move(s)), state(st) {}

  // Declared before the stream, so it is destroyed after the socket that depends on it.
  std::shared_ptr<asio::io_context> ioc;
  websocket::stream<tcp::socket> ws;
  WsServer::State& state;
  beast::flat_buffer buffer;

  void drop() {
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
  }

  // Runs one started operation to its end or drops the connection after the time-out.
  void run(const bool& done, const char* what) {
    // A context that has run out of work returns at once from run_for() until it is restarted. The
    // restart would also undo a stop() made just before, so `stopping`, which is set earlier than
    // that, is checked after it.
    ioc->restart();
    if (!state.stopping) ioc->run_for(state.io_timeout);
    if (done) return;
    drop();
    // Closing the socket makes the pending operation finish with an error. Its callback writes to
    // the caller's local variables, so it gets up to a second to run before the exception ends
    // their life.
    ioc->restart();
    ioc->run_for(std::chrono::seconds(1));
    throw std::runtime_error(std::string("test server: timed out in ") + what);
  }
};

WsPeer::WsPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsPeer::~WsPeer() = default;

std::string WsPeer::recv() {
  bool done = false;
  beast::error_code error;
  // The read appends to the buffer, so the previous message has to go first.
  impl_->buffer.clear();
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
    error = ec;
    done = true;
  });
  impl_->run(done, "recv");
  if (error) throw std::runtime_error("test server: recv: " + error.message());
  std::string text = beast::buffers_to_string(impl_->buffer.data());
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.received.push_back(text);
  return text;
}

void WsPeer::send(const std::string& text) {
  bool done = false;
  beast::error_code error;
  impl_->ws.text(true);
  // The buffer refers to `text` without copying it; send() stays in run() while the write goes on.
  impl_->ws.async_write(asio::buffer(text), [&](beast::error_code ec, std::size_t) {
    error = ec;
    done = true;
  });
  impl_->run(done, "send");
  if (error) throw std::runtime_error("test server: send: " + error.message());
}

void WsPeer::close(int code, const std::string& reason) {
  bool done = false;
  beast::error_code error;
  websocket::close_reason cr;
  cr.code = static_cast<std::uint16_t>(code);
  cr.reason = reason;
  impl_->ws.async_close(cr, [&](beast::error_code ec) {
    error = ec;
    done = true;
  });
  // A time-out throws here, but an error reported by the close itself is not passed on, unlike in
  // recv() and send().
  impl_->run(done, "close");
}

void WsPeer::drop() {
  impl_->drop();
}

namespace {

void serve(std::shared_ptr<WsServer::State> state, std::shared_ptr<asio::io_context> ioc,
           tcp::socket socket) {
  WsPeer::Impl* raw = nullptr;
  try {
    auto impl = std::make_unique<WsPeer::Impl>(ioc, std::move(socket), *state);
    // The peer takes over the object below; this pointer stays good as long as the peer lives, to
    // the end of the try block.
    raw = impl.get();
    bool done = false;
    beast::error_code error;
    impl->ws.async_accept([&](beast::error_code ec) {
      error = ec;
      done = true;
    });
    impl->run(done, "the opening handshake");
    if (error) throw std::runtime_error("test server: handshake: " + error.message());
    WsPeer peer(std::move(impl));
    state->script(peer);
    // A script that ends without closing leaves a gentle close to the server.
    if (raw->ws.is_open()) {
      // A failed close after a finished script, as when the client has already gone, is not
      // recorded as an error.
      try {
        peer.close();
      } catch (...) {
      }
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(state->mutex);
    state->errors.push_back(e.what());
  }
}

void accept_next(std::shared_ptr<WsServer::State> state) {
  // The new socket is tied to this context, so its operations run on the connection's thread and
  // not on the acceptor's.
  auto ioc = std::make_shared<asio::io_context>();
  state->acceptor.async_accept(*ioc, [state, ioc](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) return;
      ++state->connections;
      state->peer_contexts.push_back(ioc);
      state->peer_threads.emplace_back(serve, state, ioc, std::move(socket));
    }
    // Each accept takes one connection; without a new one the acceptor's context would run out of
    // work and its thread would end.
    accept_next(state);
  });
}

}  // namespace

WsServer::WsServer(Script script, std::chrono::milliseconds io_timeout)
    : state_(std::make_shared<State>()) {
  state_->io_timeout = io_timeout;
  state_->script = std::move(script);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Binding to port 0 lets the system choose, so the real number can be read only after bind.
  port_ = state_->acceptor.local_endpoint().port();
  // The first accept must be pending before the thread starts, or run() would find no work and
  // return.
  accept_next(state_);
  acceptor_thread_ = std::thread([state = state_] { state->accept_ioc.run(); });
}

WsServer::~WsServer() {
  stop();
}

void WsServer::stop() {
  // Makes a second call, such as the destructor's after an explicit stop(), do nothing.
  if (!acceptor_thread_.joinable()) return;
  state_->stopping = true;
  // Closing is posted because the acceptor is in use on its own thread. The pending accept then
  // ends with an error and run() returns.
  asio::post(state_->accept_ioc, [state = state_] {
    beast::error_code ec;
    state->acceptor.close(ec);
  });
  // Once this thread has ended, no connection can be added to the lists read below.
  acceptor_thread_.join();

  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    // Scripts still waiting for the client are cut short: their next step fails.
    for (auto& ioc : state_->peer_contexts) ioc->stop();
    // The threads are moved out so that they are joined without the mutex: a script that is ending
    // may still need it to record a message or an error, and would otherwise wait forever.
    threads.swap(state_->peer_threads);
  }
  for (auto& t : threads) t.join();
}

int WsServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::vector<std::string> WsServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<std::string> WsServer::errors() const {
  std::lock_guard lock(state_->mutex);
  return state_->errors;
}

struct SilentListener::Impl {
  // Nothing runs this context; the acceptor only needs one to exist.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

SilentListener::SilentListener() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(4);
  port_ = impl_->acceptor.local_endpoint().port();
}

SilentListener::~SilentListener() = default;

std::string connection_refused_text() {
  return beast::error_code(asio::error::connection_refused).message();
}

}  // namespace vextrel::testing
