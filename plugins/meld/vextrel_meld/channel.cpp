/*
 * Makes remote calls to Meld over one WebSocket, one request at a time. connect() must come first:
 * it opens the socket and fills the method table from the init response. invoke() looks a name up
 * in that table to get the reference that goes out. Each request passes through _call(), which
 * numbers it and reads until the response with that number arrives.
 */
#include "vextrel_meld/channel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace vextrel::meld {

namespace {

constexpr int TYPE_RESPONSE = 10;
constexpr int TYPE_INIT = 3;
constexpr int TYPE_INVOKE = 6;

}  // namespace

MeldChannel::MeldChannel(std::string url, WebSocketFactory ws_factory, double timeout)
    : url_(std::move(url)), ws_factory_(std::move(ws_factory)), timeout_(timeout) {}

MeldChannel::~MeldChannel() = default;

MeldChannel& MeldChannel::connect() {
  if (ws_factory_) {
    ws_ = ws_factory_(url_);
    if (!ws_) throw WebSocketError("no connection to " + url_);
  } else {
    ws_ = WebSocketConnection::connect(url_, timeout_from_seconds(timeout_));
  }

  const Json response = _call(Json{{"type", TYPE_INIT}});
  Json data = response.contains("data") ? response["data"] : Json();
  // A missing or odd "data" becomes an empty object, so the test for "meld" below covers that case
  // too.
  if (!data.is_object()) data = Json::object();
  const Json meld = data.contains("meld") ? data["meld"] : Json();
  if (meld.is_null() || meld.empty() || !meld.is_object()) {
    throw MeldError("Meld WebChannel has no 'meld' object (is the WebSocket Server enabled?)");
  }

  const Json listed = meld.contains("methods") ? meld["methods"] : Json::array();
  if (!listed.is_array()) throw MeldError("Meld WebChannel sent a method list that is not a list");
  for (const Json& pair : listed) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
      throw MeldError("Meld WebChannel sent a method entry that is not a [name, index] pair");
    }
    const std::string name = pair[0].get<std::string>();
    const std::string base = name.substr(0, name.find('('));
    if (methods_.count(base)) continue;  // the first pair listed for a base name wins
    // A name with a signature is called by its index, a bare name by itself: ["f(int)", 7] stores
    // "f" with 7, ["f", 7] stores "f" with "f".
    methods_.emplace(base, name.ends_with(')') ? pair[1] : Json(name));
  }
  return *this;
}

Json MeldChannel::_call(Json message) {
  if (!ws_) throw WebSocketError("not connected to " + url_);
  // Taken before sending, so a failed call never gives its number to the next one.
  const int id = next_id_++;
  message["id"] = id;
  // The time-out bounds the whole call: a peer that keeps sending other
  // messages cannot keep the caller waiting past it.
  const auto deadline = std::chrono::steady_clock::now() + timeout_from_seconds(timeout_);
  ws_->send_text(dump_line(message));
  for (;;) {
    std::string text;
    try {
      text = recv_text_until(*ws_, deadline, "a call to " + url_);
    } catch (const WebSocketTimeout&) {
      close();  // its answer must never be taken for a later call's
      throw;
    }
    Json answer = parse_json_or_discarded(text);
    if (answer.is_discarded() || !answer.is_object()) {
      throw MeldError("Meld WebChannel sent a message that is not a JSON object");
    }
    const auto type = answer.find("type");
    const auto answer_id = answer.find("id");
    // Both fields must be present and match; a signal, or a response with another id, falls
    // through to the next read.
    if (type != answer.end() && *type == TYPE_RESPONSE && answer_id != answer.end() &&
        *answer_id == id) {
      return answer;
    }
  }
}

Json MeldChannel::invoke(const std::string& method, std::vector<Json> args) {
  const auto found = methods_.find(method);
  // Fails before anything is sent, also when connect() has not filled the table.
  if (found == methods_.end()) throw MeldError("Meld API has no method " + method);
  return _call(Json{{"type", TYPE_INVOKE},
                    {"object", "meld"},
                    {"method", found->second},
                    {"args", Json(std::move(args))}});
}

Json MeldChannel::record_clip(double seconds) {
  // Whole seconds, clamped; also keeps NaN and infinities out of the integer cast.
  const double clamped = std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, double(MELD_MAX_CLIP));
  // 45.9 becomes 45 and 120 becomes 90.
  const int s = static_cast<int>(std::trunc(clamped));
  if (methods_.count("sendCommandWithArgs")) {
    // The command's own arguments travel as a nested list: for 45 seconds the args are
    // ["meld.recordClip", [45]].
    return invoke("sendCommandWithArgs", {"meld.recordClip", Json::array({s})});
  }
  return invoke("sendCommand", {"meld.recordClip"});
}

void MeldChannel::close() noexcept {
  // Emptying ws_ first makes a second close() do nothing and a later _call() throw at once.
  std::shared_ptr<WebSocket> ws = std::move(ws_);
  if (!ws) return;
  try {
    ws->close();
  } catch (...) {
  }
}

}  // namespace vextrel::meld
