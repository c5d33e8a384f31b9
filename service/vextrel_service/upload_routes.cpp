// Uploads: a linked device sends a clip as video/mp4 with its Content-Length. Everything
// that can refuse it is decided from its headers and query before any of its body is read;
// the body goes into a clip folder of its own, and the clip is queued for the worker.
#include <filesystem>
#include <system_error>
#include <utility>

#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/owner_only.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_service/answers.h"
#include "vextrel_service/bearer.h"
#include "vextrel_service/facecam.h"
#include "vextrel_service/host_check.h"
#include "vextrel_service/request_fields.h"
#include "vextrel_service/routes.h"
#include "vextrel_service/secrets.h"
#include "vextrel_service/time_text.h"

namespace vextrel::service {
namespace {

namespace fs = std::filesystem;
using httplib::Request;
using httplib::Response;

// A refusal: its status and the sentence for the client.
using Refusal = std::pair<int, std::string>;

struct UploadPlan {
  Device device;
  std::uint64_t length = 0;
  std::string layout, style, font, source;
  std::string facecam;  // as sent, once parse_facecam took it
  int keep_last = 0;
};

// What an upload beyond the month's limit is told.
std::string limit_used_up(const RouteContext& c) {
  return "the monthly limit of " + std::to_string(c.options.monthly_limit) + " clips is used up";
}

std::string clean_source(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (out.size() == 32) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.')
      out += c;
  }
  return out;
}

// The device, the type and the length of the body.
std::optional<Refusal> check_framing(const RouteContext& c, const Request& req, UploadPlan& plan) {
  auto device = authenticate(req, c.flow);
  if (!device) return std::make_pair(401, std::string());
  plan.device = *device;

  std::string type = lower(trim(req.get_header_value("Content-Type")));
  type = trim(type.substr(0, type.find(';')));
  if (type != "video/mp4")
    return std::make_pair(415, "uploads must be sent as video/mp4, not " +
                                   (type.empty() ? std::string("nothing") : type));

  if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length"))
    return std::make_pair(411, std::string("the upload needs a Content-Length"));
  if (content_lengths_disagree(req))
    return std::make_pair(400, std::string("the request has two different Content-Lengths"));
  auto length = parse_count(trim(req.get_header_value("Content-Length")));
  if (!length) return std::make_pair(400, std::string("the Content-Length is not a number"));
  if (*length > c.options.max_bytes)
    return std::make_pair(413, "the clip is " + std::to_string(*length) +
                                   " bytes; the largest upload is " +
                                   std::to_string(c.options.max_bytes) + " bytes");
  if (*length == 0) return std::make_pair(400, std::string("the upload is empty"));
  plan.length = *length;
  return std::nullopt;
}

// The clip's choices (the account's unless the query names others), its source and how
// much of it to keep, and the month's limit.
std::optional<Refusal> check_choices(const RouteContext& c, const Request& req, UploadPlan& plan) {
  Account account = c.store.account();
  plan.layout = account.layout;
  plan.style = account.style;
  plan.font = account.font;
  const Form query = query_of(req);
  if (std::string v = field(query, "layout"); !v.empty()) {
    auto found = pick(LAYOUTS, v);
    if (!found) return std::make_pair(400, "unknown layout \"" + v + "\"");
    plan.layout = *found;
  }
  if (std::string v = field(query, "style"); !v.empty()) {
    auto found = pick(STYLES, v);
    if (!found) return std::make_pair(400, "unknown style \"" + v + "\"");
    plan.style = *found;
  }
  if (std::string v = field(query, "font"); !v.empty()) {
    auto found = c.fonts.find(v);
    if (!found) return std::make_pair(400, "unknown font \"" + v + "\"");
    plan.font = found->family;
  }
  if (std::string v = field(query, "facecam"); !v.empty()) {
    if (!parse_facecam(v)) return std::make_pair(400, facecam_refusal(v));
    plan.facecam = v;
  }
  plan.source = clean_source(field(query, "source"));
  if (req.has_header("X-Clip-Keep-Last")) {
    auto keep = parse_count(trim(req.get_header_value("X-Clip-Keep-Last")));
    if (!keep || *keep > 86400)
      return std::make_pair(400, std::string("X-Clip-Keep-Last must be whole seconds"));
    plan.keep_last = static_cast<int>(*keep);
  }
  if (c.store.month_usage(utc_month(c.now())) >= c.options.monthly_limit)
    return std::make_pair(403, limit_used_up(c));
  return std::nullopt;
}

// Everything that can refuse an upload, decided from its headers and query alone, before
// any of its body is read.
std::optional<Refusal> check_upload(const RouteContext& c, const Request& req, UploadPlan& plan) {
  if (auto refusal = check_framing(c, req, plan)) return refusal;
  return check_choices(c, req, plan);
}

// Answers a refused upload. Its body is unread; a modest one is read and thrown away first,
// so that the client, which may still be sending it, surely receives the answer and the
// connection stays usable. An oversized one is never read: the answer goes out at once and
// the connection closes (clients that send "Expect: 100-continue" get it before sending
// anything).
void refuse_upload(const Request& req, Response& res, const Refusal& refusal,
                   const httplib::ContentReader* reader) {
  auto length = parse_count(trim(req.get_header_value("Content-Length")));
  bool drained = false;
  if (reader && refusal.first != 413 && !req.has_header("Transfer-Encoding") && length &&
      *length <= DRAIN_LIMIT && !content_lengths_disagree(req))
    drained = (*reader)([](const char*, size_t) { return true; });
  Json body = error_body(refusal.second);
  if (refusal.first == 401) {
    res.set_header("WWW-Authenticate", "Bearer");
    body = error_body(UNAUTHORIZED);
  }
  drained ? send_json(res, refusal.first, body) : send_json_and_close(res, refusal.first, body);
}

int expect_continue(const RouteContext& c, const Request& req, Response& res) {
  // Asked before the routing checks run: nothing of a refused body is invited.
  if (int refusal = host_refusal(req, c.options)) {
    answer_host_refusal(res, refusal);
    return refusal;
  }
  if (req.method != "POST" || req.path != UPLOAD_PATH) return 100;
  UploadPlan plan;
  auto refusal = check_upload(c, req, plan);
  if (!refusal) return 100;
  refuse_upload(req, res, *refusal, nullptr);
  return refusal->first;
}

// Reads the body, `length` bytes, into `file` and closes it. False when the body did not
// come whole (`write_failed` false) or writing it failed (`write_failed` true).
bool read_body(const httplib::ContentReader& reader, HeldFile& file, std::uint64_t length,
               bool& write_failed) {
  std::uint64_t received = 0;
  write_failed = false;
  bool complete = reader([&](const char* data, size_t size) {
    if (received + size > length) return false;
    try {
      file.write(std::string_view(data, size));
    } catch (const std::system_error&) {
      write_failed = true;
      return false;
    }
    received += size;
    return true;
  });
  file.close();
  return complete && !write_failed && received == length;
}

// Writes the body into `folder`/upload.mp4 (through upload.mp4.part) in a folder of its own.
// False when it could not, with the answer sent and nothing left behind.
bool store_body(const RouteContext& c, const fs::path& folder, std::uint64_t length,
                const httplib::ContentReader& reader, Response& res) {
  std::error_code ec;
  if (!fs::create_directory(folder, ec) || ec) {
    c.log("upload: cannot create a clip folder: " + ec.message());
    send_json_and_close(res, 500, error_body("the clip service cannot store uploads"));
    return false;
  }
  make_owner_only(path_utf8(folder), true);
  const fs::path work = folder / "upload.mp4.part";
  HeldFile file;
  try {
    // The folder is new: nothing can be at `work` yet.
    file = HeldFile::create(path_utf8(work), 0600);
  } catch (const std::system_error&) {
    fs::remove_all(folder, ec);
    send_json_and_close(res, 500, error_body("the clip service cannot store uploads"));
    return false;
  }
  bool write_failed = false;
  if (!read_body(reader, file, length, write_failed)) {
    fs::remove_all(folder, ec);
    if (write_failed) {
      c.log("upload: writing the clip failed");
      send_json_and_close(res, 500, error_body("the clip service could not store the upload"));
    } else {
      send_json_and_close(res, 400, error_body("the upload ended before its Content-Length"));
    }
    return false;
  }
  fs::rename(work, folder / "upload.mp4", ec);
  if (ec) {
    fs::remove_all(folder, ec);
    send_json(res, 500, error_body("the clip service could not store the upload"));
    return false;
  }
  return true;
}

// Queues the stored upload in `folder` as clip `clip_id` and answers with its receipt.
void queue_clip(const RouteContext& c, const UploadPlan& plan, const std::string& clip_id,
                const fs::path& folder, Response& res) {
  Clip clip;
  clip.id = clip_id;
  clip.device_id = plan.device.id;
  clip.status = "queued";
  clip.layout = plan.layout;
  clip.style = plan.style;
  clip.font = plan.font;
  clip.source = plan.source;
  clip.keep_last = plan.keep_last;
  clip.facecam = plan.facecam;
  clip.bytes = plan.length;
  clip.created = clip.updated = c.now();
  int used = 0;
  if (!c.store.add_clip(clip, utc_month(clip.created), c.options.monthly_limit, used)) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return send_json(res, 403, error_body(limit_used_up(c)));
  }
  c.log("clip " + clip_id + " queued (" + std::to_string(plan.length) + " bytes)");
  c.worker.notify();
  Json out = Json::object();
  out["clip_id"] = clip_id;
  out["status"] = clip.status;
  out["used_this_month"] = used;
  out["limit"] = c.options.monthly_limit;
  send_json(res, 201, out);
}

void upload(const RouteContext& c, const Request& req, Response& res,
            const httplib::ContentReader& reader) {
  UploadPlan plan;
  if (auto refusal = check_upload(c, req, plan)) return refuse_upload(req, res, *refusal, &reader);
  const std::string clip_id = random_hex(16);
  const fs::path folder = c.options.data_dir / "clips" / clip_id;
  if (!store_body(c, folder, plan.length, reader, res)) return;
  queue_clip(c, plan, clip_id, folder, res);
}

}  // namespace

void install_upload_routes(httplib::Server& server, const RouteContext& context) {
  const RouteContext* c = &context;
  server.set_expect_100_continue_handler(
      [c](const Request& req, Response& res) { return expect_continue(*c, req, res); });
  server.Post(UPLOAD_PATH,
              [c](const Request& req, Response& res, const httplib::ContentReader& reader) {
                upload(*c, req, res, reader);
              });
}

}  // namespace vextrel::service
