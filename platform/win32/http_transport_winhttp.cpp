// The HTTP(S) transport on WinHTTP (Windows).
//
// Synchronous WinHTTP calls on a session of their own per exchange, so that no
// connection is shared with another exchange. Redirects are followed here
// rather than by WinHTTP, so that the limit, the method rules and the headers
// sent on are the same as on the other systems. The whole-exchange deadline is
// kept by a watchdog thread that closes the request handle, which ends a
// blocked WinHTTP call; each wait is also shortened to the time left.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "vextrel_platform/http_transport.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

using Clock = std::chrono::steady_clock;

// Converts in two passes, counting and then writing. Empty text returns early because
// MultiByteToWideChar treats a length of 0 as an error. As the length is passed explicitly, no
// closing null is counted or written.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The counterpart of widen(), with the same early return for empty text. The last two arguments
// must be null for CP_UTF8, or the call fails.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// Folds only A to Z, whatever the C locale, since header names are ASCII and compare without
// regard to case.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Returns the first match when a name is repeated. The pointer leads into `headers`, so it lasts
// only until that list is changed or destroyed.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return &v;
  return nullptr;
}

// `format` must hold exactly one conversion for a double; text beyond 95 characters is cut.
std::string seconds_text(const char* format, double seconds) {
  char text[96];
  std::snprintf(text, sizeof text, format, seconds);
  return text;
}

// Time-outs have no case here because throw_failure() gives them their own messages before it asks
// for this text.
std::string error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve the host name";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer is malformed";
    case ERROR_WINHTTP_INVALID_URL:
      return "malformed URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unsupported protocol";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS failure: the server's certificate or secure channel was refused (error " +
             std::to_string(code) + ")";
    default:
      return "HTTP transfer failed (WinHTTP error " + std::to_string(code) + ")";
  }
}

// Never gives 0, which WinHTTP takes as "wait without end", nor more than INT_MAX, because
// set_waits() passes the value on as an int. 2.5 s gives 2500, 0.0004 s gives 1.
DWORD milliseconds(double seconds) {
  double ms = seconds * 1000;
  if (ms < 1) return 1;
  if (ms > INT_MAX) return INT_MAX;
  return static_cast<DWORD>(ms);
}

struct HandleCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Holds the request handle of the exchange under way and closes it exactly
// once: either when its owner is done with it, or from the watchdog thread
// when the deadline passes (which ends the WinHTTP call blocked on it).
class RequestSlot {
 public:
  // Without a deadline no thread is started. `end_` and `has_end_` are set before the thread
  // begins and never change afterwards, which is why wait_ms() can read them without the lock.
  explicit RequestSlot(std::optional<double> deadline) {
    if (!deadline) return;
    end_ = Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*deadline));
    has_end_ = true;
    watchdog_ = std::thread([this] { watch(); });
  }
  // `done_` is set under the lock so that the watchdog cannot miss it between testing it and going
  // to sleep. The lock must be released before the join, since the watchdog needs it to wake up
  // and return.
  ~RequestSlot() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    close();
  }
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;

  // Takes ownership of `handle` and closes the one held before, if there is any.
  void hold(HINTERNET handle) {
    std::lock_guard lock(mutex_);
    if (handle_) WinHttpCloseHandle(handle_);
    handle_ = handle;
  }
  HINTERNET get() {
    std::lock_guard lock(mutex_);
    return handle_;
  }
  // Clearing the handle under the lock is what keeps the watchdog and the owner from closing it
  // twice; a second call does nothing.
  void close() {
    std::lock_guard lock(mutex_);
    if (handle_) WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }
  // Looks at the clock as well as the flag, because the watchdog may not have woken yet when the
  // deadline has just passed.
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_ || (has_end_ && Clock::now() >= end_);
  }
  // Expired, or so nearly that a wait shortened to the deadline has just run out: the
  // system's timers may end such a wait a few milliseconds early.
  bool expired_within(std::chrono::milliseconds slack) {
    std::lock_guard lock(mutex_);
    return expired_ || (has_end_ && Clock::now() + slack >= end_);
  }
  // How long the next wait may take: `timeout`, or less when the deadline is nearer.
  DWORD wait_ms(double timeout) const {
    DWORD ms = milliseconds(timeout);
    if (!has_end_) return ms;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    // With a timeout of 30 s and 2.5 s left this gives 2500. Past the deadline it gives 1 rather
    // than 0, so the next wait ends almost at once instead of lasting forever.
    return static_cast<DWORD>(std::clamp<long long>(left, 1, ms));
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    // Returns true only when the owner has finished; false means that the deadline came first. The
    // lock is held again in both cases, so the handle cannot be replaced or closed by its owner
    // while it is closed here.
    if (wake_.wait_until(lock, end_, [this] { return done_; })) return;
    expired_ = true;
    if (handle_) WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by `mutex_`, as are `done_` and `expired_`; null when there is nothing to close.
  HINTERNET handle_ = nullptr;
  bool has_end_ = false;
  Clock::time_point end_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watchdog_;
};

// The parts of a URL as WinHttpConnect and WinHttpOpenRequest want them, filled by crack().
struct Target {
  bool secure = false;
  std::wstring host;
  // WinHttpCrackUrl fills in the scheme's usual port, 80 or 443, when the URL names none.
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query, without any fragment
};

Target crack(const std::string& url) {
  std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into `wide` instead of a copy. The parts
  // have no closing null of their own, so each is read with its length, and `wide` must live until
  // they are copied.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts))
    throw NetworkError("malformed URL: " + url);
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    throw NetworkError("unsupported protocol: " + url);
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment is for the client alone and is not part of an HTTP request.
  if (auto hash = target.path.find(L'#'); hash != std::wstring::npos) target.path.resize(hash);
  // A request path must begin with a slash: an empty path with the query "?x=1" becomes "/?x=1".
  if (target.path.empty() || target.path[0] != L'/') target.path.insert(0, L"/");
  if (target.host.empty()) throw NetworkError("malformed URL: " + url);
  return target;
}

// The URL a Location header names, taken relative to the URL that answered.
std::string resolve(const std::string& base, const std::string& location) {
  size_t scheme_end = location.find(':');
  if (scheme_end != std::string::npos && scheme_end > 0 &&
      location.compare(scheme_end, 3, "://") == 0 &&
      std::all_of(location.begin(), location.begin() + scheme_end, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return location;
  std::string scheme = base.substr(0, base.find(':'));
  // "//other/x" names a new host but keeps the scheme of `base`.
  if (location.rfind("//", 0) == 0) return scheme + ":" + location;
  // The 3 skips "://", so the search finds the slash that begins the path. Without one, `origin`
  // becomes the whole of `base` and the path below becomes "/".
  size_t path_start = base.find('/', scheme.size() + 3);
  std::string origin = base.substr(0, path_start);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path.resize(std::min(path.find_first_of("?#"), path.size()));
  path.resize(path.rfind('/') + 1);
  return origin + path + location;
}

std::string origin_of(const std::string& url) {
  size_t start = url.find("://");
  size_t end = url.find_first_of("/?#", start == std::string::npos ? 0 : start + 3);
  std::string origin = url.substr(0, end);
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

// Turns the raw header block into name and value pairs, keeping their order and any repeated
// names. "Content-Type:  text/html " gives "Content-Type" and "text/html".
Headers parse_headers(const std::wstring& raw) {
  Headers headers;
  std::string text = narrow(raw);
  size_t pos = text.find("\r\n");  // past the status line
  while (pos != std::string::npos && pos < text.size()) {
    pos += 2;
    size_t end = text.find("\r\n", pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Leaves `pos` on the line break, which the next pass steps over; after a last line without a
    // break it is npos and ends the loop.
    pos = end;
    size_t colon = line.find(':');
    // Skips lines without a name, among them the blank line that closes the block.
    if (colon == std::string::npos || colon == 0) continue;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    std::string value = start == std::string::npos ? "" : line.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    headers.emplace_back(line.substr(0, colon), value);
  }
  return headers;
}

// The result is not looked at, so a refused option does not end the exchange.
void set_option(HINTERNET handle, DWORD option, DWORD value) {
  WinHttpSetOption(handle, option, &value, sizeof value);
}

// The four equal waits are for resolving, connecting, sending and receiving. http_send() calls
// this again before each step that can block, because the time left to the deadline keeps
// shrinking.
void set_waits(HINTERNET handle, DWORD ms) {
  int wait = static_cast<int>(ms);
  WinHttpSetTimeouts(handle, wait, wait, wait, wait);
  set_option(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, ms);
}

// The upload body: a file opened here or the caller's open file.
struct Upload {
  // Not an owner: it points to the caller's stream or to the file in `owned`, and is null when
  // there is no upload.
  std::FILE* file = nullptr;
  unsigned long long size = 0;
  long long start = 0;  // where the body begins in `file`, to send it again after a 307/308
  // Closes only a file opened by open_upload(); it stays empty for the caller's stream, which is
  // left open.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> owned{nullptr, std::fclose};
};

// A stream takes precedence over a file path. The stream is sent from its present position with
// the size the caller declares, a negative one counting as 0; a file is measured by seeking to its
// end.
Upload open_upload(const HttpRequest& request) {
  Upload upload;
  if (request.upload_stream) {
    upload.file = request.upload_stream;
    upload.size = static_cast<unsigned long long>(std::max(0LL, request.upload_size));
    upload.start = _ftelli64(upload.file);
  } else if (request.upload_file) {
    upload.owned.reset(_wfopen(utf8_path(*request.upload_file).c_str(), L"rb"));
    if (!upload.owned)
      throw std::system_error(errno, std::generic_category(), *request.upload_file);
    upload.file = upload.owned.get();
    if (_fseeki64(upload.file, 0, SEEK_END) != 0)
      throw std::system_error(errno, std::generic_category(), *request.upload_file);
    long long size = _ftelli64(upload.file);
    if (size < 0) throw std::system_error(errno, std::generic_category(), *request.upload_file);
    upload.size = static_cast<unsigned long long>(size);
    std::rewind(upload.file);
  }
  return upload;
}

// What went wrong in one exchange, for the error that it becomes.
struct Failure {
  // The Windows error code of the call that failed, or 0. The flags below are for endings that
  // have no such code.
  DWORD code = 0;
  bool cut_short = false;
  bool too_large = false;
  bool sink_refused = false;
  bool upload_short = false;
  explicit operator bool() const {
    return code || cut_short || too_large || sink_refused || upload_short;
  }
};

[[noreturn]] void throw_failure(const HttpRequest& request, RequestSlot& slot,
                                const Failure& failure) {
  // The order of these tests decides the message. Size comes first, as it holds whatever the clock
  // says. The deadline comes before the error code, because a call ended by the watchdog closing
  // its handle fails with a code that says nothing about time.
  if (failure.too_large)
    throw DecodeError("the answer is larger than " + std::to_string(request.max_body) + " bytes");
  if (slot.expired() && request.deadline)
    throw NetworkError(seconds_text("the exchange took longer than %g s", *request.deadline));
  // Wine reports a receive time-out as the socket's own WSAETIMEDOUT.
  const bool timed_out = failure.code == ERROR_WINHTTP_TIMEOUT || failure.code == WSAETIMEDOUT;
  // With a timeout of 30 s and a deadline of 10 s, the last wait may end at 9.99 s. The slack lets
  // that be reported as the deadline of 10 s and not as a time-out after 30 s.
  if (timed_out && request.deadline && slot.expired_within(std::chrono::milliseconds(100)))
    throw NetworkError(seconds_text("the exchange took longer than %g s", *request.deadline));
  if (timed_out)
    throw NetworkError(seconds_text("timed out after %g s", request.timeout));
  if (failure.sink_refused) throw NetworkError("could not store the download");
  if (failure.upload_short) throw NetworkError("the upload file ended before its declared size");
  if (failure.cut_short) throw NetworkError("the answer ended before its declared length");
  throw NetworkError(error_text(failure.code));
}

// The other 3xx statuses, such as 304, are returned to the caller as final answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Each pass of the loop is one request with its answer; a redirect changes `url`, `method`,
// `headers` or `send_body` and goes round again, and any other answer is returned. The upload is
// opened first, so a missing file fails before anything is sent. Failures throw, except that an
// answer of status 300 or above that loses its body is returned with `complete` set to false.
HttpResponse http_send(const HttpRequest& request) {
  Upload upload = open_upload(request);

  Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) throw NetworkError("cannot start an HTTP request");
  set_option(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);

  // Created once, outside the loop, so that the deadline covers all redirects together. It is
  // declared after `session` and therefore destroyed first, closing a request still held before
  // its session.
  RequestSlot slot(request.deadline);
  std::string url = request.url;
  std::string method = request.method;
  Headers headers = request.headers;
  // Once a redirect has turned the request into a GET this stays false for all later passes.
  bool send_body = true;
  Failure failure;

  for (long redirects = 0;; ++redirects) {
    Target target = crack(url);
    Handle connection(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
    if (!connection) throw NetworkError(error_text(GetLastError()));
    // The request handle goes before the connection it was opened on.
    struct CloseRequest {
      RequestSlot& slot;
      // Runs on every way out of the pass: the next redirect, a return or an exception.
      ~CloseRequest() { slot.close(); }
    } close_request{slot};
    slot.hold(WinHttpOpenRequest(connection.get(), widen(method).c_str(), target.path.c_str(),
                                 nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 target.secure ? WINHTTP_FLAG_SECURE : 0));
    HINTERNET handle = slot.get();
    if (!handle) throw NetworkError(error_text(GetLastError()));
    // These must be set before the request is sent. They make WinHTTP hand over redirects and 401
    // answers as they are, and leave cookies to the caller's own headers.
    set_option(handle, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS);
    set_option(handle, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES);
    set_option(handle, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_AUTHENTICATION);
    // Never send the Windows logon to a server that asks for it.
    set_option(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);

    // An upload file or stream takes the place of `request.body`, which is then ignored.
    const bool streaming = upload.file && send_body;
    for (const auto& [name, value] : headers) {
      std::wstring line = widen(name + ": " + value);
      if (!WinHttpAddRequestHeaders(handle, line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD))
        throw NetworkError("invalid request header: " + name);
    }
    // WinHTTP declares sizes only up to 4 GiB itself; past that the header says it.
    DWORD total = 0;
    if (streaming) {
      // The total is passed as a 32-bit DWORD: 5 GiB is 5368709120 bytes and does not fit, while
      // MAXDWORD is 4294967295.
      if (upload.size > MAXDWORD) {
        // A Content-Length given by the caller has been added above already; a second one would
        // make the request ambiguous.
        if (!find_header(headers, "Content-Length")) {
          std::wstring line = L"Content-Length: " + std::to_wstring(upload.size);
          WinHttpAddRequestHeaders(handle, line.c_str(), static_cast<DWORD>(line.size()),
                                   WINHTTP_ADDREQ_FLAG_ADD);
        }
        total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
      } else {
        total = static_cast<DWORD>(upload.size);
      }
    }
    const bool inline_body = !streaming && send_body && !request.body.empty();
    if (inline_body) total = static_cast<DWORD>(request.body.size());

    set_waits(handle, slot.wait_ms(request.timeout));
    // An inline body goes out whole with this call. For an upload only the headers go now, with
    // the total announced, and the blocks follow through WinHttpWriteData.
    if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            inline_body ? const_cast<char*>(request.body.data()) : nullptr,
                            inline_body ? total : 0, total, 0)) {
      failure.code = GetLastError();
      throw_failure(request, slot, failure);
    }
    if (streaming) {
      std::vector<char> block(64 * 1024);
      // Sends just the size declared, even if the file has grown since it was measured. 150 KiB
      // goes out as blocks of 64, 64 and 22 KiB.
      for (unsigned long long left = upload.size; left > 0 && !failure;) {
        if (slot.expired()) {
          failure.code = ERROR_WINHTTP_TIMEOUT;
          break;
        }
        size_t want = static_cast<size_t>(std::min<unsigned long long>(left, block.size()));
        size_t got = std::fread(block.data(), 1, want, upload.file);
        // The file ended early or could not be read. The announced length can no longer be met, so
        // the exchange cannot go on.
        if (got == 0) {
          failure.upload_short = true;
          break;
        }
        set_waits(handle, slot.wait_ms(request.timeout));
        DWORD written = 0;
        if (!WinHttpWriteData(handle, block.data(), static_cast<DWORD>(got), &written))
          failure.code = GetLastError();
        left -= got;
      }
      if (failure) throw_failure(request, slot, failure);
    }
    set_waits(handle, slot.wait_ms(request.timeout));
    if (!WinHttpReceiveResponse(handle, nullptr)) {
      failure.code = GetLastError();
      throw_failure(request, slot, failure);
    }

    HttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      failure.code = GetLastError();
      throw_failure(request, slot, failure);
    }
    response.status = static_cast<long>(status);
    size = 0;
    // Asks for the size only, which comes back in bytes and not characters, hence the divisions by
    // sizeof(wchar_t) below.
    WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (size > 0) {
      std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        // After success `size` no longer counts the closing null, so this trims the spare
        // characters.
        raw.resize(size / sizeof(wchar_t));
        response.headers = parse_headers(raw);
      }
    }

    const std::string* location = find_header(response.headers, "Location");
    // A redirect status without a Location header falls through and is returned as an ordinary
    // answer.
    if (request.follow_redirects && is_redirect(response.status) && location) {
      // `redirects` counts those already followed, so exactly MAX_REDIRECTS are followed and the
      // next one throws.
      if (redirects == MAX_REDIRECTS)
        throw NetworkError("more than " + std::to_string(MAX_REDIRECTS) + " redirects");
      std::string next = resolve(url, *location);
      // The headers are removed from the list that later passes use, so they do not come back even
      // if a further redirect returns to the first server.
      if (origin_of(next) != origin_of(url)) {
        // Credentials stay with the server they were meant for.
        std::erase_if(headers, [](const auto& h) {
          return same_name(h.first, "Authorization") || same_name(h.first, "Cookie");
        });
      }
      // A 303 turns every method but HEAD into GET, a 301 or 302 only POST. A PUT answered with
      // 301, or anything answered with 307 or 308, keeps its method and body.
      if ((response.status == 303 && method != "HEAD") ||
          ((response.status == 301 || response.status == 302) && method == "POST")) {
        method = "GET";
        send_body = false;
        // A length set by the caller would announce a body that is no longer sent.
        std::erase_if(headers, [](const auto& h) { return same_name(h.first, "Content-Length"); });
      } else if (upload.file && send_body && _fseeki64(upload.file, upload.start, SEEK_SET) != 0) {
        throw NetworkError("cannot send the upload again after a redirect");
      }
      url = std::move(next);
      continue;
    }

    // The body. Its declared length tells a complete answer from one cut short
    // (WinHTTP may report the early end of the connection as the end of the body).
    std::optional<unsigned long long> declared;
    // With Transfer-Encoding the body marks its own end and Content-Length does not apply.
    if (const std::string* length = find_header(response.headers, "Content-Length");
        length && !find_header(response.headers, "Transfer-Encoding")) {
      try {
        // A value that is no number leaves `declared` empty, and the check for a short body is
        // then skipped.
        declared = std::stoull(*length);
      } catch (const std::exception&) {
      }
    }
    const bool success = response.status >= 200 && response.status < 300;
    // The sink gets only the body of a 2xx answer; that of an error answer is collected in
    // `response.body`.
    const bool to_sink = success && static_cast<bool>(request.sink);
    // These answers have no body even when they declare a length. Without this test, a HEAD answer
    // with "Content-Length: 5000" would be taken for one cut short after 0 bytes.
    const bool bodiless = method == "HEAD" || response.status == 204 || response.status == 304 ||
                          response.status < 200;
    std::vector<char> block(64 * 1024);
    unsigned long long received = 0;
    while (!bodiless) {
      if (slot.expired()) {
        failure.code = ERROR_WINHTTP_TIMEOUT;
        break;
      }
      set_waits(handle, slot.wait_ms(request.timeout));
      // Ask what has arrived and read only that: a read for a whole block can
      // wait for the block to fill (Wine's does), which a peer that trickles
      // bytes would stretch past the deadline.
      DWORD ready = 0;
      if (!WinHttpQueryDataAvailable(handle, &ready)) {
        failure.code = GetLastError();
        break;
      }
      DWORD got = 0;
      // `ready` is 0 at the end of the body, which leaves `got` at 0 for the test below. When
      // 200000 bytes are ready, 65536 are read now and the rest in later passes.
      if (ready > 0 && !WinHttpReadData(handle, block.data(),
                                        std::min(ready, static_cast<DWORD>(block.size())), &got)) {
        failure.code = GetLastError();
        break;
      }
      if (got == 0) {
        // Without a declared length there is nothing to compare with, and the end reported by
        // WinHTTP is accepted.
        if (declared && received < *declared) failure.cut_short = true;
        break;
      }
      received += got;
      if (to_sink) {
        if (!request.sink(block.data(), got)) {
          failure.sink_refused = true;
          break;
        }
      } else {
        // A `max_body` of 0 means no limit. The test comes before the append, so the body never
        // exceeds the limit: with 900 bytes held and a limit of 1000, a block of 200 is refused
        // whole. Data for the sink is not limited here.
        if (request.max_body && response.body.size() + got > request.max_body) {
          failure.too_large = true;
          break;
        }
        response.body.append(block.data(), got);
      }
    }
    if (failure) {
      // An error answer stays an answer once its status line has arrived: only
      // its body is lost.
      if (response.status >= 300) {
        // Part of a body is not handed out as if it were whole; status and headers remain.
        response.body.clear();
        response.complete = false;
        return response;
      }
      // For a 2xx answer the sink may already have taken some blocks by now, so after an exception
      // the caller must treat what it stored as incomplete.
      throw_failure(request, slot, failure);
    }
    return response;
  }
}

}  // namespace vextrel
