/*
 * Turns the Authorization header into a linked device by way of DeviceFlow, and writes the 401
 * that handlers send when that yields nothing.
 */
#include "vextrel_service/bearer.h"

#include "vextrel_service/answers.h"
#include "vextrel_service/request_fields.h"

namespace vextrel::service {

std::optional<Device> authenticate(const httplib::Request& req, DeviceFlow& flow) {
  std::string header = req.get_header_value("Authorization");
  // A missing header reads as an empty string and fails the length test.
  if (header.size() < 7 || lower(header.substr(0, 7)) != "bearer ") return std::nullopt;
  return flow.authenticate(trim(header.substr(7)));
}

void answer_unauthorized(httplib::Response& res) {
  res.set_header("WWW-Authenticate", "Bearer");
  send_json(res, 401, error_body(UNAUTHORIZED));
}

}  // namespace vextrel::service
