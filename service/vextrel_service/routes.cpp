// The checks every request goes through before its route, the answers to errors, the
// request log, and each area's routes.
#include "vextrel_service/routes.h"

#include <exception>

#include "vextrel_service/answers.h"
#include "vextrel_service/host_check.h"
#include "vextrel_service/request_fields.h"

namespace vextrel::service {
namespace {

using httplib::Request;
using httplib::Response;
using Handled = httplib::Server::HandlerResponse;

constexpr std::size_t MAX_FORM_BYTES = 64 * 1024;

void set_security_headers(Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                 "frame-ancestors 'none'");
}

// Before any route: the security headers, then the refusals that need no route: a Host not
// ours, two different Content-Lengths, and for anything but an upload a body that is chunked,
// has no readable length or is larger than a form.
Handled check_before_routing(const RouteContext& c, const Request& req, Response& res) {
  set_security_headers(res);
  const bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  if (int refusal = host_refusal(req, c.options); refusal != 0) {
    answer_host_refusal(res, refusal);
    return Handled::Handled;
  }
  if (content_lengths_disagree(req)) {
    send_json_and_close(res, 400, error_body("the request has two different Content-Lengths"));
    return Handled::Handled;
  }
  if (req.path != UPLOAD_PATH && has_body) {
    if (req.has_header("Transfer-Encoding")) {
      send_json_and_close(res, 411, error_body("the request needs a Content-Length"));
      return Handled::Handled;
    }
    auto length = parse_count(trim(req.get_header_value("Content-Length")));
    if (!length) {
      send_json_and_close(res, 400, error_body("the Content-Length is not a number"));
      return Handled::Handled;
    }
    if (*length > MAX_FORM_BYTES) {
      send_json_and_close(res, 413, error_body("the request body is too large"));
      return Handled::Handled;
    }
  }
  return Handled::Unhandled;
}

// An answer that has nothing yet gets a JSON error; pages, downloads and redirects keep
// theirs.
Handled answer_error(const Request&, Response& res) {
  if (!res.body.empty() || res.content_provider_ || res.status == 303) return Handled::Unhandled;
  send_json(res, res.status, error_body(res.status == 404 ? "not found" : "request refused"));
  return Handled::Handled;
}

void answer_failure(const RouteContext& c, Response& res, std::exception_ptr ep) {
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    c.log(std::string("error: ") + e.what());
  } catch (...) {
    c.log("error: unknown failure");
  }
  send_json(res, 500, error_body("the clip service failed; see its log"));
}

void log_request(const RouteContext& c, const Request& req, const Response& res) {
  // Download paths are capabilities and never logged; queries are not logged.
  std::string path = req.path.rfind("/dl/", 0) == 0 ? "/dl/…" : req.path;
  if (path.size() > 100) path = path.substr(0, 100) + "…";
  c.log(req.method + " " + path + " " + std::to_string(res.status));
}

}  // namespace

void install_routes(httplib::Server& server, const RouteContext& context) {
  const RouteContext* c = &context;
  server.set_pre_routing_handler(
      [c](const Request& req, Response& res) { return check_before_routing(*c, req, res); });
  server.set_error_handler(httplib::Server::HandlerWithResponse(answer_error));
  server.set_exception_handler(
      [c](const Request&, Response& res, std::exception_ptr ep) { answer_failure(*c, res, ep); });
  server.set_logger([c](const Request& req, const Response& res) { log_request(*c, req, res); });

  install_linking_routes(server, context);
  install_addon_routes(server, context);
  install_upload_routes(server, context);
  install_page_routes(server, context);
}

}  // namespace vextrel::service
