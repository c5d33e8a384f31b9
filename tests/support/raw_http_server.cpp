/*
 * Runs a small HTTP server on a loopback port, handling one connection at a time on its own
 * thread. serve accepts a connection and handle reads the head, asks plan_ what to do, reads the
 * body, records the request, and then resets, holds or answers the connection. Waits for incoming
 * data are cut into 50 ms slices so that stop_ is noticed soon. mutex_ guards requests_, which the
 * test's thread reads through requests(), and held_ while the server thread runs.
 */
#include "support/raw_http_server.h"

// Berkeley sockets on POSIX, Winsock on Windows: the few calls that differ are
// wrapped below, so that the same server runs on both.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace vextrel::testing {
namespace {

using Socket = std::intptr_t;  // -1 when there is none, on both systems

#ifdef _WIN32
using Native = SOCKET;
constexpr int SEND_FLAGS = 0;
constexpr int SHUT_SEND = SD_SEND;
void start_sockets() {
  static std::once_flag once;
  // Winsock must be started before any socket call; call_once lets several servers in one process
  // share a single start.
  std::call_once(once, [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  });
}
Socket new_socket() {
  return static_cast<Socket>(::socket(AF_INET, SOCK_STREAM, 0));
}
Socket accept_socket(Socket listener) {
  return static_cast<Socket>(::accept(static_cast<Native>(listener), nullptr, nullptr));
}
void close_socket(Socket fd) {
  ::closesocket(static_cast<Native>(fd));
}
int wait_readable(Socket fd, int ms) {
  WSAPOLLFD p{static_cast<Native>(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}
#else
using Native = int;
// Sending to a peer that has gone then returns an error instead of raising SIGPIPE, which would
// end the test process.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr int SHUT_SEND = SHUT_WR;
void start_sockets() {}
Socket new_socket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
Socket accept_socket(Socket listener) {
  return ::accept4(static_cast<Native>(listener), nullptr, nullptr, SOCK_CLOEXEC);
}
void close_socket(Socket fd) {
  ::close(static_cast<Native>(fd));
}
int wait_readable(Socket fd, int ms) {
  pollfd p{static_cast<Native>(fd), POLLIN, 0};
  return ::poll(&p, 1, ms);
}
#endif

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, so a char above 127 has to
           // go through unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads up to `want` bytes (or what is there) into `into`; false when the peer
// closed, the stop flag was raised, or nothing came for 10 seconds.
bool read_some(Socket fd, std::string& into, const std::atomic<bool>& stop) {
  for (int waited = 0; waited < 10000 && !stop; waited += 50) {
    int rc = wait_readable(fd, 50);
    if (rc == 0) continue;
    if (rc < 0) return false;
    char buf[65536];
    auto n = ::recv(static_cast<Native>(fd), buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  return false;
}

bool send_all(Socket fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // Winsock takes the length as an int, so a piece is capped at 1 MiB. send may accept less than
    // it was offered, hence the loop over off.
    int chunk = static_cast<int>(std::min<size_t>(bytes.size() - off, 1 << 20));
    auto n = ::send(static_cast<Native>(fd), bytes.data() + off, chunk, SEND_FLAGS);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void reset(Socket fd) {
  linger l{};
  // Lingering switched on with a time of zero makes the close drop the connection with a TCP reset
  // instead of an orderly end.
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(static_cast<Native>(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
               sizeof l);
  close_socket(fd);
}

}  // namespace

std::string RawRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return "";
}

RawHttpServer::RawHttpServer(Plan plan) : plan_(std::move(plan)) {
  start_sockets();
  listen_fd_ = new_socket();
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto listener = static_cast<Native>(listen_fd_);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    close_socket(listen_fd_);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  // addr was bound with port 0, which lets the system pick a free port; getsockname reads back the
  // one chosen.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses listen_fd_ as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  // The order matters: the flag ends the loop, the join waits for the thread, and only then are
  // the sockets it used closed. held_ needs no lock once the thread has ended.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  close_socket(listen_fd_);
  for (Socket fd : held_) close_socket(fd);
}

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string RawHttpServer::reply(int status, const std::string& body,
                                 const std::string& content_type) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

void RawHttpServer::serve() {
  while (!stop_) {
    // The timeout brings the loop back to check stop_ even when no client connects.
    if (wait_readable(listen_fd_, 50) <= 0) continue;
    Socket fd = accept_socket(listen_fd_);
    if (fd >= 0) handle(fd);
  }
}

void RawHttpServer::handle(Socket fd) {
  std::string data;
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_some(fd, data, stop_)) {
      close_socket(fd);
      return;
    }
  }
  RawRequest request;
  std::string head = data.substr(0, head_end);
  // The 4 skips the blank line that ends the head. What follows may already hold part of the body,
  // since a read takes whatever has arrived.
  std::string rest = data.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  request.request_line = head.substr(0, line_end);
  // With a request line and no headers, line_end is npos: the whole head becomes the request line
  // and the loop below is skipped.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t vstart = line.find_first_not_of(' ', colon + 1);
      request.headers.emplace_back(line.substr(0, colon),
                                   vstart == std::string::npos ? "" : line.substr(vstart));
    }
    pos = end + 2;
  }
  request.chunked = same_name(request.header("Transfer-Encoding"), "chunked");
  // Called on the server thread before the body has been read, so the plan sees an empty body.
  RawReply plan = plan_(request);

  size_t length = 0;
  if (!request.header("Content-Length").empty())
    length = std::stoull(request.header("Content-Length"));
  // With a Content-Length of 1000 and a reset after 100, reading stops once at least 100 bytes are
  // in. The recorded body can be longer than the limit, because a read is not cut to size.
  size_t limit = plan.reset_after_body_bytes.value_or(length);
  std::string body = rest;
  if (request.chunked) {
    // Reads on to the zero-length chunk that ends a chunked body. The chunk sizes stay in the
    // recorded body, and limit plays no part here.
    while (body.find("0\r\n\r\n") == std::string::npos && read_some(fd, body, stop_)) {
    }
  } else {
    while (body.size() < std::min(limit, length) && read_some(fd, body, stop_)) {
    }
  }
  request.body = body;
  {
    // Recorded before any answer or reset goes out, so a client that has received its reply finds
    // its request in requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (plan.reset_after_body_bytes) {
    reset(fd);
  } else if (plan.stall) {
    std::lock_guard lock(mutex_);
    // Kept open and silent until the destructor closes it.
    held_.push_back(fd);
  } else {
    std::string_view bytes = plan.bytes;
    if (plan.trickle) {
      size_t head = bytes.find("\r\n\r\n");
      // Moves past the blank line so that the head goes out whole. Bytes without a blank line
      // count as all head, and nothing is trickled.
      head = head == std::string_view::npos ? bytes.size() : head + 4;
      bool open = send_all(fd, bytes.substr(0, head));
      for (size_t i = head; open && i < bytes.size() && !stop_; ++i) {
        std::this_thread::sleep_for(*plan.trickle);
        open = send_all(fd, bytes.substr(i, 1));
      }
    } else {
      send_all(fd, bytes);
    }
    ::shutdown(static_cast<Native>(fd), SHUT_SEND);
    // Closing while unread data is waiting can cause a reset that destroys a reply still on its
    // way. So the sending side is shut first and input is read until the peer closes, falls
    // silent, or has sent 1 MiB.
    std::string drain;
    while (read_some(fd, drain, stop_) && drain.size() < (1u << 20)) {
    }
    close_socket(fd);
  }
}

}  // namespace vextrel::testing
