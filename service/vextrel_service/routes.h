// What the clip service answers, by area. Each area's handlers live in a file of their own;
// install_routes puts them all on a server.
//
//   Every request first (routes.cpp): its Host must be ours (400 when malformed or given
//   twice, 421 for another host), one Content-Length, no body larger than a form except an
//   upload's (411, 400, 413); every answer carries the security headers; errors are JSON;
//   each request is logged without its query and download paths as "/dl/…".
//   Device linking (linking_routes.cpp):
//     POST /api/device/start        a sign-in code for a device
//     POST /api/device/poll         the device token, once, after the code was approved
//   The add-on API for linked devices (addon_routes.cpp):
//     GET  /api/addon/me            the account, its choices and its limits
//     GET  /api/addon/clips/ID      a clip's status and, once done, its downloads
//     GET  /dl/TOKEN.mp4            a formatted clip; the token alone lets it be read
//   Uploads (upload_routes.cpp):
//     POST /api/addon/clips         a new clip, checked from its headers before its body is
//                                   read (also the answer to "Expect: 100-continue")
//   Pages (page_routes.cpp):
//     GET  /                        the index page
//     GET  /device, POST /device    approve or deny a code; POST /device/revoke
//     GET  /addons, POST /addons    the account's layout, style and font
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <string>

#include "vextrel_service/catalog.h"
#include "vextrel_service/device_flow.h"
#include "vextrel_service/service.h"
#include "vextrel_service/store.h"
#include "vextrel_service/worker.h"

namespace vextrel::service {

// The upload's path: the one request whose body may be larger than a form.
inline constexpr const char* UPLOAD_PATH = "/api/addon/clips";
// Bodies of refused uploads up to this size are read and dropped before the answer.
inline constexpr std::uint64_t DRAIN_LIMIT = 16 * 1024 * 1024;

// What the routes work with: the Service's parts, which outlive every server they are
// installed on.
struct RouteContext {
  const ServiceOptions& options;  // its clock and log already set
  Store& store;
  DeviceFlow& flow;
  const FontCatalog& fonts;
  Worker& worker;
  std::function<std::string()> url;  // "http://HOST:PORT" of the listening socket

  double now() const { return options.clock(); }
  void log(const std::string& line) const { options.log(line); }
};

// Everything above on `server`: the checks of every request, then each area's routes.
void install_routes(httplib::Server& server, const RouteContext& context);

// Each area's routes, as install_routes puts them on.
void install_linking_routes(httplib::Server& server, const RouteContext& context);
void install_addon_routes(httplib::Server& server, const RouteContext& context);
void install_upload_routes(httplib::Server& server, const RouteContext& context);
void install_page_routes(httplib::Server& server, const RouteContext& context);

}  // namespace vextrel::service
