/*
 * A loopback TCP client whose reads have a time limit, made by running an Asio io_context by hand
 * on the calling thread. Failures to connect or send show as false results, not exceptions, and
 * after close() the calls return empty or false without using the socket. raw_exchange() puts the
 * steps together for one request.
 */
#include "support/loopback_socket.h"

#include <boost/asio.hpp>

#include <chrono>

namespace vextrel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct LoopbackSocket::State {
  asio::io_context io;
  // Declared after io, which it is built from, so that it is also destroyed first.
  tcp::socket socket{io};
  std::chrono::seconds read_wait;
  bool connected = false;
};

LoopbackSocket::LoopbackSocket(int port, int read_seconds) : state_(std::make_unique<State>()) {
  state_->read_wait = std::chrono::seconds(read_seconds);
  boost::system::error_code ec;
  state_->socket.connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  state_->connected = !ec;
}

LoopbackSocket::~LoopbackSocket() {
  close();
}

bool LoopbackSocket::connected() const {
  return state_->connected;
}

bool LoopbackSocket::send_all(std::string_view bytes) {
  if (!state_->connected) return false;
  boost::system::error_code ec;
  asio::write(state_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

std::string LoopbackSocket::peek(std::size_t max) {
  if (!state_->connected) return "";
  boost::system::error_code ec;
  // Asking what has already arrived keeps the receive below from blocking; message_peek leaves
  // those bytes for a later read.
  const std::size_t ready = state_->socket.available(ec);
  if (ec || ready == 0) return "";
  std::string out(std::min(ready, max), '\0');
  const std::size_t n =
      state_->socket.receive(asio::buffer(out), tcp::socket::message_peek, ec);
  out.resize(ec ? 0 : n);
  return out;
}

std::pair<std::string, bool> LoopbackSocket::read_to_end(bool reset_ends) {
  std::string reply;
  if (!state_->connected) return {reply, false};
  char buf[4096];
  for (;;) {
    // Marks a read whose handler has not run yet.
    boost::system::error_code result = asio::error::would_block;
    std::size_t got = 0;
    state_->socket.async_read_some(asio::buffer(buf),
                                   [&](const boost::system::error_code& ec, std::size_t n) {
                                     result = ec;
                                     got = n;
                                   });
    // An io_context that has run out of work stays stopped, and without this the second round
    // would return at once.
    state_->io.restart();
    // The limit holds for each read, not for the whole reply: a peer that keeps sending starts it
    // afresh.
    state_->io.run_for(state_->read_wait);
    if (result == asio::error::would_block) {
      // The wait ran out: stop the read and let its handler run.
      state_->socket.cancel();
      state_->io.restart();
      // The handler refers to result, got and buf on this stack, so it must finish before the
      // return.
      state_->io.run();
      return {reply, false};
    }
    reply.append(buf, got);
    if (result == asio::error::eof) return {reply, true};
    if (result) return {reply, reset_ends && result == asio::error::connection_reset};
  }
}

void LoopbackSocket::close() {
  boost::system::error_code ec;
  if (state_->socket.is_open()) state_->socket.close(ec);
  state_->connected = false;
}

std::string raw_exchange(int port, const std::string& request) {
  LoopbackSocket socket(port, 20);
  if (!socket.connected()) return "";
  // A server may answer and hang up before the whole request is sent (a body it refuses
  // unread); its answer is read all the same.
  socket.send_all(request);
  auto [reply, ended] = socket.read_to_end(false);
  // Keeps a reply cut off by the time-out or an error from passing for a complete one.
  if (!ended) reply += "<no end of connection>";
  return reply;
}

}  // namespace vextrel::testing
