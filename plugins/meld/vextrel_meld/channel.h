// Meld Studio's WebChannel: a small Qt WebChannel client over a WebSocket to
// Meld Studio on this computer. It does one job: ask Meld to save a clip of the
// last N seconds with Meld's command "meld.recordClip".
//
// Every message is one JSON object in one text message. Types used: 3 init and
// 6 invoke (sent), 10 response (received). Anything else that arrives (signals,
// property updates, answers to other ids) is read and dropped.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vextrel_client/json_out.h"
#include "vextrel_client/websocket.h"

namespace vextrel::meld {

// The longest clip, in seconds, that we ask Meld Studio for.
inline constexpr int MELD_MAX_CLIP = 90;
// Meld's WebSocket server listens here unless the user changed it in Meld.
inline constexpr int MELD_DEFAULT_PORT = 13376;
inline constexpr const char* MELD_DEFAULT_URL = "ws://127.0.0.1:13376";
// Bounds the default connection's connect and each of its sends and receives,
// and every call as a whole.
inline constexpr double MELD_IO_TIMEOUT = 5;

// Meld answered, but not as a usable WebChannel: no "meld" object, a method it
// does not publish, a message that is not a JSON object.
class MeldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Not safe for two threads at once; one request is in flight at a time. After
// any failure, drop the channel and build a new one.
class MeldChannel {
 public:
  // `timeout` in seconds bounds the default connection's steps and each call
  // from its request to its answer.
  explicit MeldChannel(std::string url = MELD_DEFAULT_URL, WebSocketFactory ws_factory = {},
                       double timeout = MELD_IO_TIMEOUT);
  ~MeldChannel();
  MeldChannel(const MeldChannel&) = delete;
  MeldChannel& operator=(const MeldChannel&) = delete;

  // Opens the connection (through the factory when one was given), sends the
  // init request and reads Meld's method table. Returns *this. Throws the
  // WebSocket layer's errors unchanged, MeldError when there is no "meld" object.
  MeldChannel& connect();

  // Sends one request with the next id added and returns the response that
  // carries the same id; every other message is dropped. WebSocketTimeout (and
  // the connection closed) when that response has not come within the time-out.
  Json _call(Json message);

  // Calls one of Meld's published methods with these arguments, in order.
  // Throws MeldError "Meld API has no method {method}" when Meld lacks it.
  Json invoke(const std::string& method, std::vector<Json> args = {});

  // Asks Meld to save the last `seconds` (whole seconds, 0 … MELD_MAX_CLIP),
  // with sendCommandWithArgs when Meld has it, else with sendCommand and
  // Meld's own length.
  Json record_clip(double seconds);

  // Ends the connection; never throws, also when never connected.
  void close() noexcept;

  const std::string& url() const { return url_; }
  int next_id() const { return next_id_; }
  // Base name → reference: a method index (number) or the method's name (text).
  const std::map<std::string, Json>& methods() const { return methods_; }

 private:
  std::string url_;
  WebSocketFactory ws_factory_;
  double timeout_;
  std::shared_ptr<WebSocket> ws_;
  int next_id_ = 1;
  std::map<std::string, Json> methods_;
};

}  // namespace vextrel::meld
