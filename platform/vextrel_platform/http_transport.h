// HTTP(S) transport: one exchange per call, each on a connection of its own.
//   POSIX: libcurl.  Windows: WinHTTP.
//
// Failures come in three kinds that callers tell apart:
//   - an answer with an error status is returned normally (callers decide);
//   - NetworkError: name lookup, refused or reset connection, TLS failure
//     (certificates are always checked for https), time-out, broken or
//     malformed exchange;
//   - DecodeError: a success answer over max_body (json_http and the service
//     client also raise it for a success body that is not JSON).
//
// Threads: http_send blocks the calling thread for the whole exchange; any
// number of threads may call it at once. The sink runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vextrel {

class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // UTF-8; http or https only
  // Sent in this order. The transport adds only what the exchange needs (Host,
  // Content-Length, on Windows also Connection); there is no default Accept
  // header unless one is given here.
  Headers headers;
  std::string body;  // sent as is when non-empty and no upload file is set
  // Streams this file (a UTF-8 path) as the body with its size declared up
  // front (never chunked, never read into memory whole).
  std::optional<std::string> upload_file;
  // Or streams from a file the caller already opened, `upload_size` bytes from
  // its current position; the caller declares the matching Content-Length.
  std::FILE* upload_stream = nullptr;
  long long upload_size = 0;
  // Bounds connection set-up and each wait for data, in seconds; not the whole exchange.
  double timeout = 60;
  // Bounds the whole exchange, in seconds, so that a peer that sends a byte now
  // and then cannot hold it open for ever. None: no bound beyond `timeout`.
  std::optional<double> deadline;
  bool follow_redirects = false;  // at most MAX_REDIRECTS in a row
  // The largest body kept in HttpResponse::body, in bytes (0: no limit). A
  // success answer over it fails with DecodeError; an error answer over it
  // comes back with an empty body, like one that cannot be read.
  size_t max_body = 0;
  // When set, the body of a 2xx answer goes here block by block instead of into
  // HttpResponse::body. Returning false aborts the transfer (NetworkError).
  std::function<bool(const char* data, size_t size)> sink;
};

// Redirects followed in a row before a download gives up, as command-line
// HTTP clients do; a redirect loop is a network failure.
inline constexpr long MAX_REDIRECTS = 10;

struct HttpResponse {
  long status = 0;
  Headers headers;   // of the last answer (after redirects), names as received
  std::string body;  // empty when a sink took it
  // False for an error answer whose body could not be read whole (cut short,
  // stalled, over max_body): its status line arrived, so it is still an
  // answer, and `body` is empty.
  bool complete = true;
};

// Performs one exchange. An answer with an error status (anything outside 2xx)
// is returned whenever its status line arrived, even when its body was lost.
// Throws NetworkError for transport failures (a success answer cut short
// included), DecodeError for a success answer over max_body, and
// std::system_error when the upload file cannot be opened.
HttpResponse http_send(const HttpRequest& request);

}  // namespace vextrel
