// The add-on API for linked devices: the account, a clip's status and the downloads of
// its formatted clips.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "vextrel_service/answers.h"
#include "vextrel_service/bearer.h"
#include "vextrel_service/facecam.h"
#include "vextrel_service/routes.h"
#include "vextrel_service/time_text.h"

namespace vextrel::service {
namespace {

namespace fs = std::filesystem;
using httplib::Request;
using httplib::Response;

// The route hands over any text without a slash, so this check keeps anything but 32 digits and
// letters a to f away from the store. Capital letters fail it too.
bool valid_clip_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void me(const RouteContext& c, const Request& req, Response& res) {
  // Authentication comes first in this handler and in clip_status, so a caller without a linked
  // device gets 401 before the store is asked about anything.
  if (!authenticate(req, c.flow)) return answer_unauthorized(res);
  Account account = c.store.account();
  Json out = Json::object();
  out["login"] = account.login;
  out["layout"] = account.layout;
  out["style"] = account.style;
  out["font"] = account.font;
  out["layouts"] = LAYOUTS;
  out["styles"] = STYLES;
  out["fonts"] = c.fonts.families();
  Json limits = Json::object();
  limits["max_bytes"] = c.options.max_bytes;
  limits["monthly_clips"] = c.options.monthly_limit;
  limits["max_clip_seconds"] = c.options.formatter.max_part_seconds;
  out["limits"] = limits;
  // The month is taken in UTC from the context's clock, so the count changes over at UTC midnight
  // whatever the local time of the client.
  out["used_this_month"] = c.store.month_usage(utc_month(c.now()));
  send_json(res, 200, out);
}

void clip_status(const RouteContext& c, const Request& req, Response& res) {
  if (!authenticate(req, c.flow)) return answer_unauthorized(res);
  const std::string id = req.matches[1];
  // A malformed id and an unknown one both end up as an empty optional and get the same 404.
  auto clip = valid_clip_id(id) ? c.store.clip(id) : std::nullopt;
  if (!clip) return send_json(res, 404, error_body("no clip with this id"));
  Json out = Json::object();
  out["clip_id"] = clip->id;
  out["status"] = clip->status;
  // The key is present in each answer: null stands for no error, so a client can read it without
  // testing for the key first.
  out["error"] = clip->error.empty() ? Json() : Json(clip->error);
  out["layout"] = clip->layout;
  out["style"] = clip->style;
  out["font"] = clip->font;
  // The layout the clip is (or is to be) made with, and why it is not the one asked for.
  const MadeLayout made = made_layout(clip->layout, parse_facecam(clip->facecam));
  // With layout "facecam" and a stored rectangle that parse_facecam refuses, such as
  // "0.7,0.1,0.5,0.3" (0.7 + 0.5 is over 1), "layout" stays "facecam", this says "blur" and the
  // note below says why.
  out["made_with_layout"] = made.layout;
  out["layout_note"] = made.note.empty() ? Json() : Json(made.note);
  Json clips = Json::array();
  // Until the status is "done" the list stays an empty array, so outputs already in the store are
  // not offered early.
  if (clip->status == "done") {
    for (const auto& o : c.store.clip_outputs(clip->id)) {
      Json item = Json::object();
      // The address has no host and must keep the form of the /dl/ route in install_addon_routes,
      // which takes the token back out of it.
      item["download_url"] = "/dl/" + o.token + ".mp4";
      item["title"] = o.title;
      item["duration"] = o.duration;
      clips.push_back(item);
    }
  }
  out["clips"] = clips;
  send_json(res, 200, out);
}

void download(const RouteContext& c, const Request& req, Response& res) {
  // The token in the path selects the output here; the Authorization header is not read.
  auto found = c.store.output_by_token(req.matches[1]);
  if (!found) return send_json(res, 404, error_body("no such download"));
  const fs::path file = c.options.data_dir / "clips" / found->first / found->second.file;
  // The provider runs after this handler has returned, so it must share ownership of the stream. A
  // std::function also needs a copyable callable, which an ifstream held by value would not give.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // Both checks must come before the headers are set, since the size is meaningless when ec is set
  // and a 404 can't be sent once the video has begun.
  if (!*in || ec) return send_json(res, 404, error_body("no such download"));
  res.set_header("Content-Disposition", "attachment; filename=\"vextrel_clip_" +
                                            std::to_string(found->second.position) + ".mp4\"");
  res.set_content_provider(static_cast<size_t>(size), "video/mp4",
                           [in](size_t offset, size_t length, httplib::DataSink& sink) {
                             // Each call sends at most 64 KiB and httplib calls again with the
                             // next offset: 150,000 bytes go out as 65,536, 65,536 and 18,928.
                             char buf[64 * 1024];
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buf,
                                      static_cast<std::streamsize>(std::min(length, sizeof buf)));
                             auto got = in->gcount();
                             // No bytes here means the file became shorter or unreadable after its
                             // size was announced; false ends the transfer.
                             if (got <= 0) return false;
                             sink.write(buf, static_cast<size_t>(got));
                             return true;
                           });
}

}  // namespace

void install_addon_routes(httplib::Server& server, const RouteContext& context) {
  // The handlers keep this pointer by value, so the context must outlive the server's use of them.
  const RouteContext* c = &context;
  server.Get("/api/addon/me", [c](const Request& req, Response& res) { me(*c, req, res); });
  server.Get(R"(/api/addon/clips/([^/]+))",
             [c](const Request& req, Response& res) { clip_status(*c, req, res); });
  // The group leaves out ".mp4", so download gets the bare token. A token of another length or
  // alphabet doesn't match the route at all.
  server.Get(R"(/dl/([A-Za-z0-9_-]{43})\.mp4)",
             [c](const Request& req, Response& res) { download(*c, req, res); });
}

}  // namespace vextrel::service
