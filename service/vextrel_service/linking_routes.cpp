// Device linking: a device asks for a code, the account owner approves it on /device, and
// the device's poll then receives its token once.
#include "vextrel_service/answers.h"
#include "vextrel_service/host_check.h"
#include "vextrel_service/routes.h"

namespace vextrel::service {
namespace {

using httplib::Request;
using httplib::Response;

// The name is optional: an empty body counts as an empty object, and a missing or non-string name
// becomes an empty one. A body that is not a JSON object gets 400 before a flow is started.
void device_start(const RouteContext& c, const Request& req, Response& res) {
  Json body = req.body.empty() ? Json::object() : parse_json_or_discarded(req.body);
  if (!body.is_object()) return send_json(res, 400, error_body("invalid_request"));
  std::string name;
  if (body.contains("name") && body["name"].is_string()) name = body["name"].get<std::string>();
  DeviceStart started = c.flow.start(name);
  const std::string base = base_url(req, c.options, c.url());
  Json out = Json::object();
  out["device_code"] = started.device_code;
  out["user_code"] = started.user_code;
  out["verification_uri"] = base + "/device";
  out["verification_uri_complete"] = base + "/device?user_code=" + started.user_code;
  out["interval"] = started.interval;
  out["expires_in"] = started.expires_in;
  send_json(res, 200, out);
}

void device_poll(const RouteContext& c, const Request& req, Response& res) {
  Json body = parse_json_or_discarded(req.body);
  // The type is checked first because get<std::string>() throws on any other JSON type. Unlike in
  // device_start, an empty body is refused here.
  if (!body.is_object() || !body.contains("device_code") || !body["device_code"].is_string())
    return send_json(res, 400, error_body("invalid_request"));
  PollAnswer answer = c.flow.poll(body["device_code"].get<std::string>());
  if (!answer.error.empty()) return send_json(res, 400, error_body(answer.error));
  // Only the device id is logged, not the whole record, since the record carries the device's
  // token.
  c.log("device " + answer.record.value("device_id", "") + " linked");
  send_json(res, 200, answer.record);
}

}  // namespace

void install_linking_routes(httplib::Server& server, const RouteContext& context) {
  // The handlers copy this pointer and not the context, so the caller must keep the context alive
  // for as long as the server can run them.
  const RouteContext* c = &context;
  server.Post("/api/device/start",
              [c](const Request& req, Response& res) { device_start(*c, req, res); });
  server.Post("/api/device/poll",
              [c](const Request& req, Response& res) { device_poll(*c, req, res); });
}

}  // namespace vextrel::service
