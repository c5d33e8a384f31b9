// The HTTP(S) transport on libcurl (Linux and macOS).
#include "vextrel_platform/http_transport.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace vextrel {
namespace {

// The first request does libcurl's global setup; requests from other threads wait in call_once
// until it is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one http_send share, passed to them as their user pointer. All pointers
// are borrowed. The flags record why a callback stopped the transfer, because curl's result code
// alone does not tell.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  CURL* curl = nullptr;
  FILE* upload = nullptr;
  bool sink_refused = false;
  bool too_large = false;
  // Stall detection: the time of the last byte moved in either direction.
  curl_off_t last_down = -1, last_up = -1;
  // The byte counts start at -1, so the first progress call always counts as progress and restarts
  // this clock.
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  bool stalled = false;
};

// Only the body of a 2xx answer goes to the sink; an error body is collected in the response even
// when there is a sink. Returning less than n makes curl end the transfer with a write error.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (t->request->sink && status >= 200 && status < 300) {
    if (!t->request->sink(data, n)) {
      t->sink_refused = true;
      return 0;
    }
    return n;
  }
  const size_t limit = t->request->max_body;
  // A limit of 0 means no limit. With a limit of 1000 and 900 bytes held, a piece of 100 still
  // fits, while one of 101 is refused whole. Bytes given to a sink have returned above and are not
  // counted.
  if (limit && t->response->body.size() + n > limit) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // curl hands over one header line per call, without a closing NUL, so the length must be used.
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();  // a new answer (after 100-continue or a redirect)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    // "Server:  x" is stored as "Server" and "x". A value of nothing but blanks becomes "", since
    // find_first_not_of then finds no start.
    std::string value = line.substr(colon + 1);
    size_t start = value.find_first_not_of(" \t");
    t->response->headers.emplace_back(line.substr(0, colon),
                                      start == std::string::npos ? "" : value.substr(start));
  }
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = std::fread(buffer, 1, size * count, t->upload);
  // fread gives 0 both at the end and on an error; without the ferror test a failed read would
  // look to curl like the end of the file.
  if (n == 0 && std::ferror(t->upload)) return CURL_READFUNC_ABORT;
  return n;
}

// curl calls this about once a second even when nothing moves, which is what lets a silent
// connection be noticed. With a timeout of 30, an idle time of 29.5 s goes on and one of 30.5 s
// returns 1, which aborts the transfer. Any byte in either direction restarts the count, so a slow
// but steady transfer is never cut off here.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_progress = now;
    return 0;
  }
  std::chrono::duration<double> idle = now - t->last_progress;
  if (idle.count() > t->request->timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Runs one exchange and blocks until it ends, with the callbacks running on the calling thread. An
// HTTP error status is returned as an answer; exceptions are for exchanges that gave no usable
// one.
HttpResponse http_send(const HttpRequest& request) {
  global_init();
  HttpResponse response;
  Transfer t;
  t.request = &request;
  t.response = &response;

  // Declared after `t` and `response`, so the handle is cleaned up while what its callbacks point
  // to still exists.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw NetworkError("cannot start an HTTP request");
  t.curl = curl.get();
  CURL* c = curl.get();

  std::unique_ptr<FILE, decltype(&std::fclose)> upload(nullptr, std::fclose);
  curl_off_t upload_size = 0;
  // A stream takes precedence over a file. It stays the caller's: it is read from its current
  // position, is not closed here, and its size must come with the request.
  if (request.upload_stream) {
    t.upload = request.upload_stream;
    upload_size = static_cast<curl_off_t>(request.upload_size);
  } else if (request.upload_file) {
    upload.reset(std::fopen(request.upload_file->c_str(), "rb"));
    if (!upload) throw std::system_error(errno, std::generic_category(), *request.upload_file);
    // Seeking to the end measures the file; the rewind below makes on_read start at its first
    // byte.
    if (std::fseek(upload.get(), 0, SEEK_END) != 0)
      throw std::system_error(errno, std::generic_category(), *request.upload_file);
    upload_size = static_cast<curl_off_t>(std::ftell(upload.get()));
    std::rewind(upload.get());
    t.upload = upload.get();
  }

  auto timeout_ms = static_cast<long>(request.timeout * 1000);
  // To curl a time of 0 means its own default here, and no limit at all for the deadline below. A
  // timeout of 0.0004 s would be cut to 0, so the least value is 1 ms.
  if (timeout_ms < 1) timeout_ms = 1;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  if (request.deadline) {
    auto deadline_ms = static_cast<long>(*request.deadline * 1000);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, deadline_ms < 1 ? 1L : deadline_ms);
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default; without this on_progress would not run and a stall would go
  // unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Holds redirects to the same two schemes, so that an answer cannot lead the request to another
  // protocol.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (t.upload) {
      curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(c, CURLOPT_READDATA, &t);
      // With the size known, curl announces a Content-Length and needs no chunked upload.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, upload_size);
    } else {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      // curl keeps this pointer without copying the data, so the request must stay unchanged until
      // the transfer ends. The size set before it lets the body contain NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  } else {
    // Replaces only the method's name; it is the fields below that make curl send a body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_slist* list = nullptr;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
    // Compares without regard to case, so "accept" also counts as the caller's own header.
    if (curl_strequal(name.c_str(), "Accept")) has_accept = true;
  }
  // No "Expect: 100-continue" round trip, and no default "Accept: */*".
  list = curl_slist_append(list, "Expect:");
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  // curl uses the list during the transfer but does not free it, so it is held here until the
  // function returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list,
                                                                          curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_TOO_MANY_REDIRECTS)
    throw NetworkError("more than " + std::to_string(MAX_REDIRECTS) + " redirects");
  if (rc != CURLE_OK) {
    // An error answer stays an answer once its status line has arrived: only
    // its body is lost.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Tested before the flags: a 404 whose body exceeds the limit comes back as an incomplete 404,
    // not as a DecodeError.
    if (status >= 300) {
      response.status = status;
      response.body.clear();
      response.complete = false;
      return response;
    }
    if (t.too_large) {
      throw DecodeError("the answer is larger than " + std::to_string(request.max_body) + " bytes");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && !t.stalled && request.deadline) {
      char text[96];
      std::snprintf(text, sizeof text, "the exchange took longer than %g s", *request.deadline);
      throw NetworkError(text);
    }
    // A stall ends the transfer through the callback, which curl reports as an abort and not as a
    // timeout, so the flag is needed besides the code.
    if (t.stalled || rc == CURLE_OPERATION_TIMEDOUT) {
      char text[64];
      std::snprintf(text, sizeof text, "timed out after %g s", request.timeout);
      throw NetworkError(text);
    }
    if (t.sink_refused) throw NetworkError("could not store the download");
    throw NetworkError(curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace vextrel
