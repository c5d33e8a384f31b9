#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vextrel::testing {
namespace {

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads up to `want` bytes (or what is there) into `into`; false when the peer
// closed, the stop flag was raised, or nothing came for 10 seconds.
bool read_some(int fd, std::string& into, const std::atomic<bool>& stop) {
  for (int waited = 0; waited < 10000 && !stop; waited += 50) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 50);
    if (rc == 0) continue;
    if (rc < 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  return false;
}

void send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

std::string RawRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return "";
}

RawHttpServer::RawHttpServer(Plan plan) : plan_(std::move(plan)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  for (int fd : held_) ::close(fd);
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
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handle(fd);
  }
}

void RawHttpServer::handle(int fd) {
  std::string data;
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_some(fd, data, stop_)) {
      ::close(fd);
      return;
    }
  }
  RawRequest request;
  std::string head = data.substr(0, head_end);
  std::string rest = data.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  request.request_line = head.substr(0, line_end);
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
  RawReply plan = plan_(request);

  size_t length = 0;
  if (!request.header("Content-Length").empty())
    length = std::stoull(request.header("Content-Length"));
  size_t limit = plan.reset_after_body_bytes.value_or(length);
  std::string body = rest;
  if (request.chunked) {
    while (body.find("0\r\n\r\n") == std::string::npos && read_some(fd, body, stop_)) {
    }
  } else {
    while (body.size() < std::min(limit, length) && read_some(fd, body, stop_)) {
    }
  }
  request.body = body;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (plan.reset_after_body_bytes) {
    reset(fd);
  } else if (plan.stall) {
    std::lock_guard lock(mutex_);
    held_.push_back(fd);
  } else {
    send_all(fd, plan.bytes);
    ::shutdown(fd, SHUT_WR);
    std::string drain;
    while (read_some(fd, drain, stop_) && drain.size() < (1u << 20)) {
    }
    ::close(fd);
  }
}

}  // namespace vextrel::testing
