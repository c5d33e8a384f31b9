// The host names the service answers under, and the addresses it hands out: a request must
// name this computer (127.0.0.1, localhost, [::1]), the address the service listens on, or
// the host of --public-url; links are built from the checked Host, never copied from it.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "vextrel_service/service.h"

namespace vextrel::service {

// A Host header or URL authority taken apart: `host` lower-case (an IPv6 address keeps its
// brackets), `port` its digits or empty.
struct Authority {
  std::string host;
  std::string port;
};

// Only what a Host header may hold: a name or IPv4 address, or a bracketed IPv6 address,
// and an optional port. Anything else ("localhost:1@evil.example", "a/b", "name:http") is
// no authority at all.
std::optional<Authority> parse_authority(const std::string& text);

// "http://host:port" of an authority.
std::string http_origin(const Authority& a);

// "https://example.com:8443" of "https://example.com:8443/prefix", lower-case; empty
// without a scheme.
std::string origin_of(const std::string& url);

// The request's Host, taken apart; nothing when it has none (HTTP/1.0 clients; browsers
// always send one) or it is malformed.
std::optional<Authority> request_authority(const httplib::Request& req);

// 0 when the request may be served, else the refusal's status: 400 for a Host that is
// malformed or given twice, 421 for a host that is not ours. No Host at all is served.
int host_refusal(const httplib::Request& req, const ServiceOptions& options);

// The answer to a request that host_refusal refused with `status`, closing the connection.
void answer_host_refusal(httplib::Response& res, int status);

// The base URL that links handed to clients start with: --public-url when set, else the
// request's own Host when it is ours, else `listening_url`.
std::string base_url(const httplib::Request& req, const ServiceOptions& options,
                     const std::string& listening_url);

}  // namespace vextrel::service
