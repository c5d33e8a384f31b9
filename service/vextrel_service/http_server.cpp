/*
 * Runs cpp-httplib's request handling under limits on connections, time and requests. The
 * listening thread passes each accepted connection to ConnectionThreads, which queues it for a
 * worker or runs it on the spot with refuse_this_connection set. Either way
 * process_and_close_socket gets the socket: it sends the fixed busy answer, or wraps the socket in
 * a GuardedStream and loops over its requests, and then closes it. answer() takes the same request
 * handling through a MemoryStream instead.
 */
#include "vextrel_service/http_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "vextrel_platform/net.h"

namespace vextrel::service {
namespace {

using Clock = std::chrono::steady_clock;

// Deadlines use the steady clock, so a change of the system time neither shortens nor extends
// them.
Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A deadline that has passed gives 0, and the upper bound keeps the value within int.
int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000'000));
}

// Set on the listening thread while it turns away a connection over the limit.
thread_local bool refuse_this_connection = false;

// One thread per connection up to the limit; a connection beyond it is handed
// back at once, marked to be refused.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  // At least one thread is started even for a limit of zero or less. The threads use the other
  // members at once, so those must be initialized before this body runs.
  explicit ConnectionThreads(int threads) : limit_(std::max(1, threads)) {
    for (int i = 0; i < limit_; ++i) threads_.emplace_back([this] { run(); });
  }
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      // taken_ counts waiting and running connections together, so a job is queued only if a
      // thread is free for it or just about to be. With a limit of 32, the 33rd open connection
      // goes to the refusal below.
      if (taken_ < limit_) {
        ++taken_;
        jobs_.push_back(std::move(fn));
        wake_.notify_one();
        return;
      }
    }
    refuse_this_connection = true;
    // Runs on the listening thread, outside the mutex. The flag is thread-local, so workers
    // serving other connections at that moment do not see it.
    fn();
    refuse_this_connection = false;
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      // The destructor calls this again after an explicit shutdown; the second call must not join
      // the threads twice.
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and every connection was served
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The mutex is free while a connection is served, and the slot is given back only after fn
      // returns, when the socket is closed.
      fn();
      std::lock_guard lock(mutex_);
      --taken_;
    }
  }

  const int limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  int taken_ = 0;  // connections queued or being served
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A connection's socket. While a request's line and headers are read, every
// read also honours the request's deadline; after them (the body) only the
// wait for each block is bounded.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const ServerLimits& limits) : sock_(sock), limits_(limits) {}

  // Fixes one deadline for the whole request line and headers. Bytes that arrive do not move it,
  // so a client sending one byte a second is still cut off.
  void begin_request() {
    in_headers_ = true;
    header_deadline_ = after(limits_.header_seconds);
  }
  void headers_done() { in_headers_ = false; }
  bool timed_out() const { return timed_out_; }

  // Waits up to `seconds` for the next request's first byte.
  bool wait_for_request(double seconds, const std::atomic<socket_t>& listening) const {
    // Bytes of a following request may already have been read into the buffer along with the
    // previous one; waiting on the socket would miss them.
    if (start_ < end_) return true;
    const auto deadline = after(seconds);
    while (listening != INVALID_SOCKET) {
      // Waits in slices of at most 100 ms so that an idle connection notices soon when the server
      // stops and its listening socket becomes invalid.
      const int wait = std::min(millis_until(deadline), 100);
      int rc = wait_socket(handle(), SocketReady::to_read, wait);
      if (rc > 0) return true;
      if (rc < 0) return false;
      if (Clock::now() >= deadline) return false;
    }
    return false;
  }

  bool is_readable() const override { return start_ < end_ || wait(SocketReady::to_read) > 0; }
  bool is_writable() const override { return wait_writable() > 0; }

  // Refills the buffer only when it is empty, then hands out what is there, which may be less than
  // `size`. A timeout gives -1; a result of zero or less from the socket is passed on.
  ssize_t read(char* ptr, size_t size) override {
    if (start_ == end_) {
      if (wait(SocketReady::to_read) <= 0) return -1;
      const long long n = receive_some(handle(), buffer_, sizeof buffer_);
      if (n <= 0) return static_cast<ssize_t>(n);
      start_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - start_);
    std::memcpy(ptr, buffer_ + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (wait_writable() <= 0) return -1;
    return static_cast<ssize_t>(send_some(handle(), ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    socket_peer_address(handle(), ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    socket_local_address(handle(), ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  SocketHandle handle() const { return static_cast<SocketHandle>(sock_); }

  // Waits for `what` within the read rules; > 0 when ready.
  int wait(SocketReady what) const {
    int ms = static_cast<int>(limits_.read_seconds * 1000);
    if (in_headers_) {
      // The shorter limit wins: with the default limits, 4 seconds into the headers 6 seconds are
      // left, so the wait is 6000 ms and not 30000.
      const int left = millis_until(header_deadline_);
      if (left <= 0) {
        timed_out_ = true;
        return 0;
      }
      ms = std::min(ms, left);
    }
    const int rc = wait_socket(handle(), what, ms);
    // A wait that ends because read_seconds is shorter is not marked; only reaching the header
    // deadline sets timed_out_, which ends the connection's loop.
    if (rc == 0 && in_headers_ && millis_until(header_deadline_) <= 0) timed_out_ = true;
    return rc;
  }

  int wait_writable() const {
    return wait_socket(handle(), SocketReady::to_write,
                       static_cast<int>(limits_.write_seconds * 1000));
  }

  socket_t sock_;
  // Refers to the server's own limits, so the stream must not outlive the server.
  const ServerLimits& limits_;
  bool in_headers_ = false;
  Clock::time_point header_deadline_{};
  mutable bool timed_out_ = false;
  char buffer_[4096];
  size_t start_ = 0, end_ = 0;
};

// The bytes of one connection in memory, for answer().
class MemoryStream : public httplib::Stream {
 public:
  // Only a view is kept: the input bytes must stay alive as long as the stream.
  explicit MemoryStream(std::string_view input) : input_(input) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    // At the end of the input this gives 0, which the reader takes as a closed connection.
    const size_t n = std::min(size, input_.size() - offset_);
    std::memcpy(ptr, input_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    // Fixed loopback addresses, so handlers see a local client although no socket exists.
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8765;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  bool at_end() const { return offset_ == input_.size(); }
  std::string& output() { return output_; }

 private:
  std::string_view input_;
  size_t offset_ = 0;
  std::string output_;
};

constexpr char SERVICE_BUSY[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 61\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"error\": \"the clip service is busy; try again in a moment\"}\n";
// Ties the Content-Length above to the body; the -1 leaves out the terminating zero. The body text
// appears twice, so change both copies and the length together.
static_assert(sizeof "{\"error\": \"the clip service is busy; try again in a moment\"}\n" - 1 ==
              61);

}  // namespace

BoundedServer::BoundedServer(ServerLimits limits) : limits_(limits) {
  // cpp-httplib calls this when it starts listening and owns the queue it gets back.
  new_task_queue = [this] { return new ConnectionThreads(limits_.max_connections); };
}

void BoundedServer::widen_accept_queue() {
  // Listening again on a listening socket only changes its queue's length.
  if (svr_sock_ != INVALID_SOCKET)
    set_listen_queue(static_cast<SocketHandle>(svr_sock_.load()),
                     std::max(limits_.max_connections, 5));
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  if (refuse_this_connection) {
    // Never blocks the listening thread: what does not fit is dropped.
    (void)send_some(static_cast<SocketHandle>(sock), SERVICE_BUSY, sizeof SERVICE_BUSY - 1,
                    true);
  } else {
    GuardedStream stream(sock, limits_);
    for (int served = 0; served < limits_.keep_alive_requests && svr_sock_ != INVALID_SOCKET;
         ++served) {
      // The first request skips the idle wait, so its header deadline starts at once. Later ones
      // may idle first, and their header time begins only when a byte is there.
      if (served > 0 && !stream.wait_for_request(limits_.keep_alive_seconds, svr_sock_)) break;
      stream.begin_request();
      bool closed = false;
      // The second argument is true for the last request allowed, so the client is told that the
      // connection closes. The callback runs once the headers are parsed and lifts the header
      // deadline before the body is read.
      ok = process_request(stream, served + 1 == limits_.keep_alive_requests, closed,
                           [&stream](httplib::Request&) { stream.headers_done(); });
      if (!ok || closed || stream.timed_out()) break;
    }
  }
  // Both branches end here, so the socket is closed exactly once.
  close_connection(static_cast<SocketHandle>(sock));
  return ok;
}

std::string BoundedServer::answer(std::string_view input) {
  MemoryStream stream(input);
  // Input holding two requests in a row gives both responses one after the other, up to the same
  // request limit as a real connection.
  for (int served = 0; served < limits_.keep_alive_requests && !stream.at_end(); ++served) {
    bool closed = false;
    if (!process_request(stream, false, closed, nullptr) || closed) break;
  }
  return std::move(stream.output());
}

}  // namespace vextrel::service
