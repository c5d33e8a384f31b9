// How the service writes its answers: JSON bodies (errors as {"error": …}) and HTML pages.
#pragma once

#include <httplib.h>

#include <string>

#include "vextrel_client/json_out.h"

namespace vextrel::service {

// {"error": message}.
Json error_body(const std::string& message);

// `body` as one JSON line with `status`.
void send_json(httplib::Response& res, int status, const Json& body);

// As send_json, and then closes the connection: used when a request body is left unread,
// so its bytes are never taken for a next request.
void send_json_and_close(httplib::Response& res, int status, const Json& body);

// `html` as a UTF-8 page with `status`.
void send_html(httplib::Response& res, int status, const std::string& html);

}  // namespace vextrel::service
