/*
 * Talks to OBS over one WebSocket as an exchange of JSON messages. connect() drops an earlier
 * socket, stores the new one, reads the Hello, answers with Identify and waits for Identified;
 * call() relies on that handshake being done, then sends a request and reads until the response
 * with its id arrives. Two mutexes divide the work: lock_ is held for a whole request, ws_mutex_
 * just while the socket pointer is copied or exchanged, so close() can interrupt a call that is
 * waiting.
 */
#include "vextrel_desktop/obsws.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "vextrel_platform/base64.h"
#include "vextrel_platform/crypto.h"

namespace vextrel::desktop {

namespace {

constexpr int OP_HELLO = 0;
constexpr int OP_IDENTIFY = 1;
constexpr int OP_IDENTIFIED = 2;
constexpr int OP_REQUEST = 6;
constexpr int OP_REQUEST_RESPONSE = 7;

std::string trim(const std::string& s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string base64_sha256(const std::string& bytes) {
  const auto digest = sha256(bytes);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool has_op(const Json& message, int op) {
  if (!message.is_object()) return false;
  auto it = message.find("op");
  return it != message.end() && it->is_number() && *it == op;
}

// Returns a reference into `message`, or to a shared empty object when "d" is missing or not an
// object, so the caller can search the result without testing it. The message has to outlive the
// reference.
const Json& field_d(const Json& message) {
  static const Json empty = Json::object();
  auto it = message.find("d");
  return it != message.end() && it->is_object() ? *it : empty;
}

// OBS's status code as an int; 0 when it is not a number.
int status_code(const Json& code) {
  if (!code.is_number()) return 0;
  double v = code.get<double>();
  // Written as a negated range test so that NaN fails it too. It must come before the cast, which
  // is undefined for a value an int cannot hold: 4e9 gives 0, 600.7 gives 600.
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) return 0;
  return static_cast<int>(v);
}

}  // namespace

// The base class is initialised first, so the message is composed before request and comment are
// moved into the members. With an empty comment the text ends in a blank, which trim removes.
OBSError::OBSError(std::string request, int code, std::string comment)
    : std::runtime_error(trim(request + " failed (" + std::to_string(code) + ") " + comment)),
      request_(std::move(request)),
      code_(code),
      comment_(std::move(comment)) {}

std::string auth_string(const std::string& password, const std::string& salt,
                        const std::string& challenge) {
  // The inner digest goes into the second hash as base64 text, not as raw bytes; OBS computes the
  // same string and compares.
  return base64_sha256(base64_sha256(password + salt) + challenge);
}

std::string new_request_id() {
  unsigned char b[16];
  const std::string random = secure_random_bytes(sizeof b);
  std::copy(random.begin(), random.end(), b);
  // Each mask keeps the random low bits and fixes the high ones: 0xff becomes 0x4f here and 0xbf
  // in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    id += HEX[c >> 4];
    id += HEX[c & 0x0f];
  }
  return id;
}

OBSClient::OBSClient(std::string host, int port, std::string password, WebSocketFactory ws_factory,
                     double timeout)
    : url_("ws://" + host + ":" + std::to_string(port)),
      password_(std::move(password)),
      ws_factory_(std::move(ws_factory)),
      timeout_(timeout) {}

OBSClient::~OBSClient() {
  close();
}

// The copied pointer keeps the socket object alive for its user even if close() empties ws_ in the
// meantime.
std::shared_ptr<WebSocket> OBSClient::current() const {
  std::lock_guard guard(ws_mutex_);
  return ws_;
}

bool OBSClient::connected() const {
  return current() != nullptr;
}

void OBSClient::fail_handshake(const std::string& message) {
  close();
  throw AuthError(message);
}

OBSClient& OBSClient::connect() {
  close();  // a client holds one connection at most
  std::shared_ptr<WebSocket> ws =
      ws_factory_ ? ws_factory_(url_)
                  : WebSocketConnection::connect(url_, timeout_from_seconds(timeout_));
  if (!ws) throw std::runtime_error("no connection to " + url_);
  {
    // Stored before the handshake so that close() from another thread can reach the socket while a
    // receive below is waiting. connected() is therefore already true during the handshake.
    std::lock_guard guard(ws_mutex_);
    ws_ = ws;
  }

  Json hello = parse_json(ws->recv_text());
  if (!has_op(hello, OP_HELLO)) {
    close();
    throw std::runtime_error("not an obs-websocket v5 server");
  }
  auto d = hello.find("d");
  if (d == hello.end() || !d->is_object()) {
    close();
    throw std::runtime_error("OBS sent a Hello without data");
  }

  Json identify = Json::object();
  identify["rpcVersion"] = 1;
  identify["eventSubscriptions"] = 0;
  auto auth = d->find("authentication");
  // An absent, null or empty "authentication" means that OBS asks for no password; a configured
  // one is then left unused.
  if (auth != d->end() && !auth->is_null() && !auth->empty()) {
    if (password_.empty()) fail_handshake("OBS websocket needs a password");
    auto salt = auth->is_object() ? auth->find("salt") : auth->end();
    auto challenge = auth->is_object() ? auth->find("challenge") : auth->end();
    if (!auth->is_object() || salt == auth->end() || !salt->is_string() ||
        challenge == auth->end() || !challenge->is_string()) {
      close();
      throw std::runtime_error("OBS sent an authentication request without salt or challenge");
    }
    identify["authentication"] =
        auth_string(password_, salt->get<std::string>(), challenge->get<std::string>());
  }
  ws->send_text(dump_line(Json{{"op", OP_IDENTIFY}, {"d", identify}}));

  Json answer;
  // obs-websocket refuses a wrong password by closing the connection, so the refusal appears here
  // as a failed receive rather than as a message.
  try {
    answer = parse_json(ws->recv_text());
  } catch (const std::exception& e) {
    fail_handshake(std::string("OBS rejected the password (") + e.what() + ")");
  }
  if (!has_op(answer, OP_IDENTIFIED)) fail_handshake("OBS rejected the password");
  return *this;
}

Json OBSClient::call(const std::string& request_type, const std::optional<Json>& data) {
  // Held until the response is in, so two threads cannot take each other's messages off the
  // socket. close() does not take this lock, which lets the time-out branch below call it.
  std::lock_guard guard(lock_);
  std::shared_ptr<WebSocket> ws = current();
  if (!ws) throw std::runtime_error("not connected to OBS at " + url_);

  const std::string id = new_request_id();
  Json d = Json::object();
  d["requestType"] = request_type;
  d["requestId"] = id;
  d["requestData"] = data && !data->is_null() ? *data : Json::object();
  // The time-out bounds the whole request: a peer that keeps sending other
  // messages cannot hold the caller (and the lock) past it.
  const auto deadline = std::chrono::steady_clock::now() + timeout_from_seconds(timeout_);
  ws->send_text(dump_line(Json{{"op", OP_REQUEST}, {"d", d}}));

  for (;;) {
    std::string text;
    try {
      text = recv_text_until(*ws, deadline, request_type + " at " + url_);
    } catch (const WebSocketTimeout&) {
      close();  // an answer may still come: never read it as another request's
      throw;
    }
    Json message = parse_json(text);
    if (!has_op(message, OP_REQUEST_RESPONSE)) continue;
    const Json& rd = field_d(message);
    auto rid = rd.find("requestId");
    // A response with another id is skipped like any other unrelated message, and the wait goes on
    // towards the same deadline.
    if (rid == rd.end() || !rid->is_string() || rid->get_ref<const std::string&>() != id) continue;

    const Json& status = rd.contains("requestStatus") && rd["requestStatus"].is_object()
                             ? rd["requestStatus"]
                             : Json::object();
    auto result = status.find("result");
    // Only an explicit true counts as success. A response without a status ends here as an
    // OBSError with code 0 and an empty comment.
    if (result == status.end() || !result->is_boolean() || !result->get<bool>()) {
      auto c = status.find("code");
      int code = c != status.end() ? status_code(*c) : 0;
      std::string comment;
      auto m = status.find("comment");
      if (m != status.end() && m->is_string()) comment = m->get<std::string>();
      throw OBSError(request_type, code, comment);
    }
    auto response = rd.find("responseData");
    if (response != rd.end() && response->is_object()) return *response;
    return Json::object();
  }
}

void OBSClient::close() noexcept {
  std::shared_ptr<WebSocket> ws;
  {
    std::lock_guard guard(ws_mutex_);
    // The pointer is taken out under the mutex but closed after its release, so a slow close does
    // not block current(). A second caller finds null and does nothing.
    ws.swap(ws_);
  }
  if (ws) ws->close();
}

}  // namespace vextrel::desktop
