/*
 * Sets status, type and body on an httplib response, with JSON bodies going through dump_line.
 * Most answers hand httplib a finished body; the closing variant streams it through a provider,
 * because only a provider can report failure and so end the connection.
 */
#include "vextrel_service/answers.h"

#include <memory>

namespace vextrel::service {

Json error_body(const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  return body;
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_line(body), "application/json");
}

void send_json_and_close(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Connection", "close");
  // The provider is called after this function has returned, so the text is shared with the lambda
  // instead of living on this stack frame.
  auto text = std::make_shared<std::string>(dump_line(body));
  res.set_content_provider(text->size(), "application/json",
                           [text](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(text->data() + offset, length);
                             // Reporting failure after the whole body is out makes the
                             // server close the connection instead of reading on.
                             return false;
                           });
}

void send_html(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

}  // namespace vextrel::service
