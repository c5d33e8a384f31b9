/*
 * Checks which host a request names and works out the base address for links. A Host header and
 * the configured public address both pass through parse_authority, so host_refusal compares names
 * in the same lower-case form. base_url runs host_refusal first and uses the request's Host only
 * when the result is 0.
 */
#include "vextrel_service/host_check.h"

#include "vextrel_service/answers.h"
#include "vextrel_service/request_fields.h"

namespace vextrel::service {

std::optional<Authority> parse_authority(const std::string& text) {
  Authority out;
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    auto end = text.find(']');
    // "[::]" is the shortest form accepted, with its closing bracket at index 3; up to 46
    // characters may stand between the brackets.
    if (end == std::string::npos || end < 3 || end > 47) return std::nullopt;
    for (std::size_t i = 1; i < end; ++i) {
      const char c = text[i];
      if (!(hex_value(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
    }
    out.host = lower(text.substr(0, end + 1));
    rest = text.substr(end + 1);
  } else {
    // Without brackets the first colon ends the host, so a bare "::1" leaves an empty host and is
    // refused. "localhost:8765" splits into "localhost" and ":8765".
    auto colon = text.find(':');
    out.host = lower(text.substr(0, colon));
    rest = colon == std::string::npos ? std::string() : text.substr(colon);
    if (out.host.empty() || out.host.size() > 253) return std::nullopt;
    for (char c : out.host)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
        return std::nullopt;
  }
  if (!rest.empty()) {
    // A colon and one to five characters. With the digit check below, this keeps std::stoi at
    // 99999 or less, so it cannot throw.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    out.port = rest.substr(1);
    for (char c : out.port)
      if (c < '0' || c > '9') return std::nullopt;
    if (std::stoi(out.port) > 65535) return std::nullopt;
  }
  return out;
}

std::string http_origin(const Authority& a) {
  return "http://" + a.host + (a.port.empty() ? std::string() : ":" + a.port);
}

std::string origin_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  auto path = url.find('/', scheme + 3);
  return lower(url.substr(0, path));
}

std::optional<Authority> request_authority(const httplib::Request& req) {
  if (!req.has_header("Host")) return std::nullopt;
  return parse_authority(trim(req.get_header_value("Host")));
}

int host_refusal(const httplib::Request& req, const ServiceOptions& options) {
  if (!req.has_header("Host")) return 0;
  // Counted before parsing, because request_authority looks at a single value and would not notice
  // a second one.
  if (req.get_header_value_count("Host") > 1) return 400;
  auto authority = request_authority(req);
  if (!authority) return 400;
  const std::string& name = authority->host;
  if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return 0;
  std::string own = lower(options.host);
  // parse_authority keeps the brackets of an IPv6 host, so a listening address of "::1" must
  // become "[::1]" to compare equal.
  if (own.find(':') != std::string::npos) own = "[" + own + "]";
  // The wildcard addresses mean every interface and are not names a client may use. Ports are not
  // compared here or below.
  if (own != "0.0.0.0" && own != "[::]" && name == own) return 0;
  if (!options.public_url.empty()) {
    std::string origin = origin_of(options.public_url);
    auto at = origin.find("://");
    if (at != std::string::npos) {
      std::string rest = origin.substr(at + 3);
      auto userinfo = rest.rfind('@');
      if (userinfo != std::string::npos) rest = rest.substr(userinfo + 1);
      auto own_public = parse_authority(rest);
      if (own_public && name == own_public->host) return 0;
    }
  }
  return 421;
}

void answer_host_refusal(httplib::Response& res, int status) {
  send_json_and_close(res, status,
                      error_body(status == 400 ? "the Host header is malformed"
                                               : "unknown host name; see --public-url"));
}

std::string base_url(const httplib::Request& req, const ServiceOptions& options,
                     const std::string& listening_url) {
  if (!options.public_url.empty()) {
    std::string url = options.public_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  // A result of 0 also covers a request without a Host; request_authority then gives nothing and
  // the listening address is used.
  if (host_refusal(req, options) == 0)
    if (auto authority = request_authority(req)) return http_origin(*authority);
  return listening_url;
}

}  // namespace vextrel::service
