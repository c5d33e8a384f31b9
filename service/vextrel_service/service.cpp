#include "vextrel_service/service.h"

#include "vextrel_service/time_text.h"

#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "vextrel_client/json_out.h"
#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/owner_only.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/system_info.h"
#include "vextrel_service/pages.h"
#include "vextrel_service/secrets.h"

namespace vextrel::service {
namespace {

namespace fs = std::filesystem;
using httplib::Request;
using httplib::Response;

constexpr std::size_t MAX_FORM_BYTES = 64 * 1024;
constexpr double PAGE_TOKEN_SECONDS = 3600;
constexpr const char* UPLOAD_PATH = "/api/addon/clips";
// Bodies of refused uploads up to this size are read and dropped before the answer.
constexpr std::uint64_t DRAIN_LIMIT = 16 * 1024 * 1024;
constexpr const char* UNAUTHORIZED = "this device is not linked or was revoked; link it again";

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

Json error_body(const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  return body;
}

void send_json(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_line(body), "application/json");
}

// Answers and then closes the connection: used when a request body is left
// unread, so its bytes are never taken for a next request.
void send_json_and_close(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Connection", "close");
  auto text = std::make_shared<std::string>(dump_line(body));
  res.set_content_provider(text->size(), "application/json",
                           [text](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(text->data() + offset, length);
                             // Reporting failure after the whole body is out makes the
                             // server close the connection instead of reading on.
                             return false;
                           });
}

void send_html(Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

std::optional<std::uint64_t> parse_count(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A Host header or URL authority taken apart: `host` lower-case (an IPv6
// address keeps its brackets), `port` its digits or empty.
struct Authority {
  std::string host;
  std::string port;
};

// Only what a Host header may hold: a name or IPv4 address, or a bracketed
// IPv6 address, and an optional port. Anything else ("localhost:1@evil.example",
// "a/b", "name:http") is no authority at all.
std::optional<Authority> parse_authority(const std::string& text) {
  Authority out;
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    auto end = text.find(']');
    if (end == std::string::npos || end < 3 || end > 47) return std::nullopt;
    for (std::size_t i = 1; i < end; ++i) {
      const char c = text[i];
      if (!(hex_value(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
    }
    out.host = lower(text.substr(0, end + 1));
    rest = text.substr(end + 1);
  } else {
    auto colon = text.find(':');
    out.host = lower(text.substr(0, colon));
    rest = colon == std::string::npos ? std::string() : text.substr(colon);
    if (out.host.empty() || out.host.size() > 253) return std::nullopt;
    for (char c : out.host)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
        return std::nullopt;
  }
  if (!rest.empty()) {
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    out.port = rest.substr(1);
    for (char c : out.port)
      if (c < '0' || c > '9') return std::nullopt;
    if (std::stoi(out.port) > 65535) return std::nullopt;
  }
  return out;
}

// "http://host:port" of an authority.
std::string http_origin(const Authority& a) {
  return "http://" + a.host + (a.port.empty() ? std::string() : ":" + a.port);
}

// True when a request carries Content-Length more than once with different
// values: which one frames the body would be a guess.
bool content_lengths_disagree(const Request& req) {
  const std::size_t count = req.get_header_value_count("Content-Length");
  const std::string first = trim(req.get_header_value("Content-Length", 0));
  for (std::size_t i = 1; i < count; ++i)
    if (trim(req.get_header_value("Content-Length", i)) != first) return true;
  return false;
}

// "https://example.com:8443" of "https://example.com:8443/prefix".
std::string origin_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  auto path = url.find('/', scheme + 3);
  return lower(url.substr(0, path));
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

// Form encoding as browsers and our client write it: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

using Form = std::multimap<std::string, std::string>;

Form parse_form(std::string_view text) {
  Form form;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      form.emplace(form_decode(pair.substr(0, eq)),
                   eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return form;
}

// The query of a request target, form-decoded.
Form query_of(const Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? Form() : parse_form(std::string_view(req.target).substr(q + 1));
}

// The form fields of a urlencoded POST body.
Form form_of(const Request& req) {
  return parse_form(req.body);
}

std::string field(const Form& form, const std::string& key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

bool valid_clip_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

const std::map<std::string, std::string>& device_notices() {
  static const std::map<std::string, std::string> notices = {
      {"approved", "The device is linked. It finishes linking by itself within a few seconds."},
      {"denied", "The code was denied. The device was not linked."},
      {"revoked", "The device was revoked. It can no longer send clips."},
      {"expired", "That code has expired. Start linking again on your device."},
      {"decided", "That code was already used."},
      {"unknown", "No device is waiting with that code."},
  };
  return notices;
}

}  // namespace

std::string default_login() {
  const std::string name = user_login_name();
  std::string out;
  for (char c : name)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-' || c == '.')
      out += c;
  if (out.empty() || out == "root") return "streamer";
  return out.substr(0, 39);
}

fs::path default_data_dir() {
  return utf8_path(local_data_base_dir()) / "vextrel-service";
}

fs::path database_path(const fs::path& data_dir) {
  return data_dir / "service.db";
}

// The HTTP routes, kept apart from the Service's life-cycle.
struct Service::Routes {
  Service& s;

  double now() const { return s.options_.clock(); }
  void log(const std::string& line) const { s.options_.log(line); }

  // The request's Host, taken apart; nothing when it has none (HTTP/1.0
  // clients; browsers always send one).
  std::optional<Authority> request_authority(const Request& req) const {
    if (!req.has_header("Host")) return std::nullopt;
    return parse_authority(trim(req.get_header_value("Host")));
  }

  // 0 when the request may be served, else the refusal's status: 400 for a
  // Host that is malformed or given twice, 421 for a host that is not ours.
  int host_refusal(const Request& req) const {
    if (!req.has_header("Host")) return 0;
    if (req.get_header_value_count("Host") > 1) return 400;
    auto authority = request_authority(req);
    if (!authority) return 400;
    const std::string& name = authority->host;
    if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return 0;
    std::string own = lower(s.options_.host);
    if (own.find(':') != std::string::npos) own = "[" + own + "]";
    if (own != "0.0.0.0" && own != "[::]" && name == own) return 0;
    if (!s.options_.public_url.empty()) {
      std::string origin = origin_of(s.options_.public_url);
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

  // The base URL that links handed to clients start with: built from the
  // checked Host, never copied from it.
  std::string base_url(const Request& req) const {
    if (!s.options_.public_url.empty()) {
      std::string url = s.options_.public_url;
      while (!url.empty() && url.back() == '/') url.pop_back();
      return url;
    }
    if (host_refusal(req) == 0)
      if (auto authority = request_authority(req)) return http_origin(*authority);
    return s.url();
  }

  // A form post must come from our own pages: same origin, and the one-time
  // token of the page it was sent from.
  std::optional<std::string> form_refusal(const Request& req) const {
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none")
      return "This request came from another web site and was ignored.";
    if (req.has_header("Origin")) {
      std::string origin = lower(req.get_header_value("Origin"));
      auto authority = request_authority(req);
      bool ok = authority && origin == http_origin(*authority);
      if (!s.options_.public_url.empty() && origin == origin_of(s.options_.public_url)) ok = true;
      if (!ok) return "This request came from another web site and was ignored.";
    }
    std::string token = field(form_of(req), "page_token");
    if (token.empty() || !s.store_->take_page_token(sha256_hex(token), now()))
      return "This page has expired. Open it again and repeat the step.";
    return std::nullopt;
  }

  std::string new_page_token() const {
    std::string token = random_token(32);
    const double t = now();
    s.store_->add_page_token(sha256_hex(token), t, t + PAGE_TOKEN_SECONDS);
    return token;
  }

  void page_refused(Response& res, const std::string& message, const std::string& back) const {
    send_html(res, 403,
              "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Refused</title></head>"
              "<body><p>" +
                  html_escape(message) + "</p><p><a href=\"" + back +
                  "\">Back</a></p></body></html>\n");
  }

  std::optional<Device> authenticate(const Request& req) const {
    std::string header = req.get_header_value("Authorization");
    if (header.size() < 7 || lower(header.substr(0, 7)) != "bearer ") return std::nullopt;
    return s.flow_->authenticate(trim(header.substr(7)));
  }

  void unauthorized(Response& res) const {
    res.set_header("WWW-Authenticate", "Bearer");
    send_json(res, 401, error_body(UNAUTHORIZED));
  }

  // ---- device linking ----

  void device_start(const Request& req, Response& res) const {
    Json body = req.body.empty() ? Json::object() : parse_json_or_discarded(req.body);
    if (!body.is_object()) return send_json(res, 400, error_body("invalid_request"));
    std::string name;
    if (body.contains("name") && body["name"].is_string()) name = body["name"].get<std::string>();
    DeviceStart started = s.flow_->start(name);
    const std::string base = base_url(req);
    Json out = Json::object();
    out["device_code"] = started.device_code;
    out["user_code"] = started.user_code;
    out["verification_uri"] = base + "/device";
    out["verification_uri_complete"] = base + "/device?user_code=" + started.user_code;
    out["interval"] = started.interval;
    out["expires_in"] = started.expires_in;
    send_json(res, 200, out);
  }

  void device_poll(const Request& req, Response& res) const {
    Json body = parse_json_or_discarded(req.body);
    if (!body.is_object() || !body.contains("device_code") || !body["device_code"].is_string())
      return send_json(res, 400, error_body("invalid_request"));
    PollAnswer answer = s.flow_->poll(body["device_code"].get<std::string>());
    if (!answer.error.empty()) return send_json(res, 400, error_body(answer.error));
    log("device " + answer.record.value("device_id", "") + " linked");
    send_json(res, 200, answer.record);
  }

  // ---- add-on API ----

  void me(const Request& req, Response& res) const {
    if (!authenticate(req)) return unauthorized(res);
    Account account = s.store_->account();
    Json out = Json::object();
    out["login"] = account.login;
    out["layout"] = account.layout;
    out["style"] = account.style;
    out["font"] = account.font;
    out["layouts"] = LAYOUTS;
    out["styles"] = STYLES;
    out["fonts"] = s.fonts_.families();
    Json limits = Json::object();
    limits["max_bytes"] = s.options_.max_bytes;
    limits["monthly_clips"] = s.options_.monthly_limit;
    limits["max_clip_seconds"] = s.options_.formatter.max_part_seconds;
    out["limits"] = limits;
    out["used_this_month"] = s.store_->month_usage(utc_month(now()));
    send_json(res, 200, out);
  }

  struct UploadPlan {
    Device device;
    std::uint64_t length = 0;
    std::string layout, style, font, source;
    int keep_last = 0;
  };

  // Everything that can refuse an upload, decided from its headers and query
  // alone, before any of its body is read.
  std::optional<std::pair<int, std::string>> check_upload(const Request& req,
                                                          UploadPlan& plan) const {
    auto device = authenticate(req);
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
    if (*length > s.options_.max_bytes)
      return std::make_pair(413, "the clip is " + std::to_string(*length) +
                                     " bytes; the largest upload is " +
                                     std::to_string(s.options_.max_bytes) + " bytes");
    if (*length == 0) return std::make_pair(400, std::string("the upload is empty"));
    plan.length = *length;

    Account account = s.store_->account();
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
      auto found = s.fonts_.find(v);
      if (!found) return std::make_pair(400, "unknown font \"" + v + "\"");
      plan.font = found->family;
    }
    plan.source = clean_source(field(query, "source"));
    if (req.has_header("X-Clip-Keep-Last")) {
      auto keep = parse_count(trim(req.get_header_value("X-Clip-Keep-Last")));
      if (!keep || *keep > 86400)
        return std::make_pair(400, std::string("X-Clip-Keep-Last must be whole seconds"));
      plan.keep_last = static_cast<int>(*keep);
    }
    if (s.store_->month_usage(utc_month(now())) >= s.options_.monthly_limit)
      return std::make_pair(
          403,
          "the monthly limit of " + std::to_string(s.options_.monthly_limit) + " clips is used up");
    return std::nullopt;
  }

  // Answers a refused upload. Its body is unread; a modest one is read and
  // thrown away first, so that the client, which may still be sending it,
  // surely receives the answer and the connection stays usable. An oversized
  // one is never read: the answer goes out at once and the connection closes
  // (clients that send "Expect: 100-continue" get it before sending anything).
  void refuse_upload(const Request& req, Response& res, const std::pair<int, std::string>& refusal,
                     const httplib::ContentReader* reader) const {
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

  int expect_continue(const Request& req, Response& res) const {
    // Asked before the routing checks run: nothing of a refused body is invited.
    if (int refusal = host_refusal(req)) {
      send_json_and_close(res, refusal,
                          error_body(refusal == 400 ? "the Host header is malformed"
                                                    : "unknown host name; see --public-url"));
      return refusal;
    }
    if (req.method != "POST" || req.path != UPLOAD_PATH) return 100;
    UploadPlan plan;
    auto refusal = check_upload(req, plan);
    if (!refusal) return 100;
    refuse_upload(req, res, *refusal, nullptr);
    return refusal->first;
  }

  void upload(const Request& req, Response& res, const httplib::ContentReader& reader) const {
    UploadPlan plan;
    if (auto refusal = check_upload(req, plan)) return refuse_upload(req, res, *refusal, &reader);

    const std::string clip_id = random_hex(16);
    const fs::path folder = s.options_.data_dir / "clips" / clip_id;
    std::error_code ec;
    if (!fs::create_directory(folder, ec) || ec) {
      log("upload: cannot create a clip folder: " + ec.message());
      return send_json_and_close(res, 500, error_body("the clip service cannot store uploads"));
    }
    make_owner_only(path_utf8(folder), true);
    const fs::path work = folder / "upload.mp4.part";
    HeldFile file;
    try {
      // The folder is new: nothing can be at `work` yet.
      file = HeldFile::create(path_utf8(work), 0600);
    } catch (const std::system_error&) {
      fs::remove_all(folder, ec);
      return send_json_and_close(res, 500, error_body("the clip service cannot store uploads"));
    }
    std::uint64_t received = 0;
    bool write_failed = false;
    bool complete = reader([&](const char* data, size_t length) {
      if (received + length > plan.length) return false;
      try {
        file.write(std::string_view(data, length));
      } catch (const std::system_error&) {
        write_failed = true;
        return false;
      }
      received += length;
      return true;
    });
    file.close();
    if (!complete || write_failed || received != plan.length) {
      fs::remove_all(folder, ec);
      if (write_failed) {
        log("upload: writing the clip failed");
        return send_json_and_close(res, 500,
                                   error_body("the clip service could not store the upload"));
      }
      return send_json_and_close(res, 400,
                                 error_body("the upload ended before its Content-Length"));
    }
    fs::rename(work, folder / "upload.mp4", ec);
    if (ec) {
      fs::remove_all(folder, ec);
      return send_json(res, 500, error_body("the clip service could not store the upload"));
    }

    Clip clip;
    clip.id = clip_id;
    clip.device_id = plan.device.id;
    clip.status = "queued";
    clip.layout = plan.layout;
    clip.style = plan.style;
    clip.font = plan.font;
    clip.source = plan.source;
    clip.keep_last = plan.keep_last;
    clip.bytes = plan.length;
    clip.created = clip.updated = now();
    int used = 0;
    if (!s.store_->add_clip(clip, utc_month(clip.created), s.options_.monthly_limit, used)) {
      fs::remove_all(folder, ec);
      return send_json(res, 403,
                       error_body("the monthly limit of " +
                                  std::to_string(s.options_.monthly_limit) + " clips is used up"));
    }
    log("clip " + clip_id + " queued (" + std::to_string(plan.length) + " bytes)");
    s.worker_->notify();
    Json out = Json::object();
    out["clip_id"] = clip_id;
    out["status"] = clip.status;
    out["used_this_month"] = used;
    out["limit"] = s.options_.monthly_limit;
    send_json(res, 201, out);
  }

  void clip_status(const Request& req, Response& res) const {
    if (!authenticate(req)) return unauthorized(res);
    const std::string id = req.matches[1];
    auto clip = valid_clip_id(id) ? s.store_->clip(id) : std::nullopt;
    if (!clip) return send_json(res, 404, error_body("no clip with this id"));
    Json out = Json::object();
    out["clip_id"] = clip->id;
    out["status"] = clip->status;
    out["error"] = clip->error.empty() ? Json() : Json(clip->error);
    out["layout"] = clip->layout;
    out["style"] = clip->style;
    out["font"] = clip->font;
    Json clips = Json::array();
    if (clip->status == "done") {
      for (const auto& o : s.store_->clip_outputs(clip->id)) {
        Json item = Json::object();
        item["download_url"] = "/dl/" + o.token + ".mp4";
        item["title"] = o.title;
        item["duration"] = o.duration;
        clips.push_back(item);
      }
    }
    out["clips"] = clips;
    send_json(res, 200, out);
  }

  void download(const Request& req, Response& res) const {
    auto found = s.store_->output_by_token(req.matches[1]);
    if (!found) return send_json(res, 404, error_body("no such download"));
    const fs::path file = s.options_.data_dir / "clips" / found->first / found->second.file;
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (!*in || ec) return send_json(res, 404, error_body("no such download"));
    res.set_header("Content-Disposition", "attachment; filename=\"vextrel_clip_" +
                                              std::to_string(found->second.position) + ".mp4\"");
    res.set_content_provider(static_cast<size_t>(size), "video/mp4",
                             [in](size_t offset, size_t length, httplib::DataSink& sink) {
                               char buf[64 * 1024];
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf,
                                        static_cast<std::streamsize>(std::min(length, sizeof buf)));
                               auto got = in->gcount();
                               if (got <= 0) return false;
                               sink.write(buf, static_cast<size_t>(got));
                               return true;
                             });
  }

  // ---- pages ----

  void device_page(const Request& req, Response& res) const {
    DevicePageModel m;
    m.login = s.store_->account().login;
    const Form query = query_of(req);
    std::string key = field(query, "notice");
    if (auto it = device_notices().find(key); it != device_notices().end()) m.notice = it->second;
    if (std::string typed = field(query, "user_code"); !typed.empty()) {
      if (auto code = s.flow_->pending(typed))
        m.pending = std::make_pair(display_user_code(code->user_code), code->name);
      else
        m.notice = "No device is waiting with that code. It may have expired or been used.";
    }
    for (const auto& d : s.store_->devices())
      m.devices.push_back(
          DeviceRow{d.id, d.name, local_minute(d.created), local_minute(d.last_seen)});
    m.page_token = new_page_token();
    send_html(res, 200, render_device_page(m));
  }

  void device_decide(const Request& req, Response& res) const {
    if (auto refusal = form_refusal(req)) return page_refused(res, *refusal, "/device");
    const Form form = form_of(req);
    std::string action = field(form, "action");
    std::string code = field(form, "user_code");
    if (action != "approve" && action != "deny")
      return send_html(res, 400, "<p>Unknown action.</p>");
    Decision d = action == "approve" ? s.flow_->approve(code) : s.flow_->deny(code);
    std::string notice = d == Decision::done      ? (action == "approve" ? "approved" : "denied")
                         : d == Decision::expired ? "expired"
                         : d == Decision::decided ? "decided"
                                                  : "unknown";
    if (d == Decision::done) log(std::string("a device code was ") + notice + " on the web page");
    res.set_redirect("/device?notice=" + notice, 303);
  }

  void device_revoke(const Request& req, Response& res) const {
    if (auto refusal = form_refusal(req)) return page_refused(res, *refusal, "/device");
    std::string id = field(form_of(req), "device_id");
    if (s.flow_->revoke(id)) log("device " + id + " revoked");
    res.set_redirect("/device?notice=revoked", 303);
  }

  void addons_page(const Request& req, Response& res) const {
    Account account = s.store_->account();
    AddonsPageModel m;
    m.login = account.login;
    if (field(query_of(req), "notice") == "saved")
      m.notice = "Saved. New clips use these settings.";
    m.layout = account.layout;
    m.style = account.style;
    m.font = account.font;
    m.layouts = LAYOUTS;
    m.styles = STYLES;
    m.fonts = s.fonts_.families();
    m.used_this_month = s.store_->month_usage(utc_month(now()));
    m.monthly_limit = s.options_.monthly_limit;
    m.max_bytes = s.options_.max_bytes;
    m.page_token = new_page_token();
    send_html(res, 200, render_addons_page(m));
  }

  void addons_save(const Request& req, Response& res) const {
    if (auto refusal = form_refusal(req)) return page_refused(res, *refusal, "/addons");
    Account account = s.store_->account();
    const Form form = form_of(req);
    auto layout = pick(LAYOUTS, field(form, "layout"));
    auto style = pick(STYLES, field(form, "style"));
    std::string font = account.font;
    if (form.count("font")) {
      auto found = s.fonts_.find(field(form, "font"));
      if (!found) return send_html(res, 400, "<p>Unknown font.</p>");
      font = found->family;
    }
    if (!layout || !style) return send_html(res, 400, "<p>Unknown layout or style.</p>");
    s.store_->set_preferences(*layout, *style, font);
    res.set_redirect("/addons?notice=saved", 303);
  }

  // ---- wiring ----

  void install(httplib::Server& server) {
    server.set_pre_routing_handler([this](const Request& req, Response& res) {
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Cache-Control", "no-store");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                     "frame-ancestors 'none'");
      const bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
      if (int refusal = host_refusal(req); refusal == 400) {
        send_json_and_close(res, 400, error_body("the Host header is malformed"));
        return httplib::Server::HandlerResponse::Handled;
      } else if (refusal != 0) {
        send_json_and_close(res, 421, error_body("unknown host name; see --public-url"));
        return httplib::Server::HandlerResponse::Handled;
      }
      if (content_lengths_disagree(req)) {
        send_json_and_close(res, 400, error_body("the request has two different Content-Lengths"));
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.path != UPLOAD_PATH && has_body) {
        if (req.has_header("Transfer-Encoding")) {
          send_json_and_close(res, 411, error_body("the request needs a Content-Length"));
          return httplib::Server::HandlerResponse::Handled;
        }
        auto length = parse_count(trim(req.get_header_value("Content-Length")));
        if (!length) {
          send_json_and_close(res, 400, error_body("the Content-Length is not a number"));
          return httplib::Server::HandlerResponse::Handled;
        }
        if (*length > MAX_FORM_BYTES) {
          send_json_and_close(res, 413, error_body("the request body is too large"));
          return httplib::Server::HandlerResponse::Handled;
        }
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_expect_100_continue_handler(
        [this](const Request& req, Response& res) { return expect_continue(req, res); });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&,
                                                                     Response& res) {
      if (!res.body.empty() || res.content_provider_ || res.status == 303)
        return httplib::Server::HandlerResponse::Unhandled;
      send_json(res, res.status, error_body(res.status == 404 ? "not found" : "request refused"));
      return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([this](const Request&, Response& res, std::exception_ptr ep) {
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        log(std::string("error: ") + e.what());
      } catch (...) {
        log("error: unknown failure");
      }
      send_json(res, 500, error_body("the clip service failed; see its log"));
    });
    server.set_logger([this](const Request& req, const Response& res) {
      // Download paths are capabilities and never logged; queries are not logged.
      std::string path = req.path.rfind("/dl/", 0) == 0 ? "/dl/…" : req.path;
      if (path.size() > 100) path = path.substr(0, 100) + "…";
      log(req.method + " " + path + " " + std::to_string(res.status));
    });

    server.Get("/", [this](const Request&, Response& res) {
      send_html(res, 200, render_index_page(s.store_->account().login));
    });
    server.Post("/api/device/start",
                [this](const Request& req, Response& res) { device_start(req, res); });
    server.Post("/api/device/poll",
                [this](const Request& req, Response& res) { device_poll(req, res); });
    server.Get("/api/addon/me", [this](const Request& req, Response& res) { me(req, res); });
    server.Post(UPLOAD_PATH,
                [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
                  upload(req, res, reader);
                });
    server.Get(R"(/api/addon/clips/([^/]+))",
               [this](const Request& req, Response& res) { clip_status(req, res); });
    server.Get(R"(/dl/([A-Za-z0-9_-]{43})\.mp4)",
               [this](const Request& req, Response& res) { download(req, res); });
    server.Get("/device", [this](const Request& req, Response& res) { device_page(req, res); });
    server.Post("/device", [this](const Request& req, Response& res) { device_decide(req, res); });
    server.Post("/device/revoke",
                [this](const Request& req, Response& res) { device_revoke(req, res); });
    server.Get("/addons", [this](const Request& req, Response& res) { addons_page(req, res); });
    server.Post("/addons", [this](const Request& req, Response& res) { addons_save(req, res); });
  }
};

Service::Service(ServiceOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_clock_seconds;
  if (!options_.log) {
    options_.log = [](const std::string& line) {
      static std::mutex mutex;
      std::lock_guard lock(mutex);
      std::cerr << line << std::endl;
    };
  }
  if (options_.data_dir.empty()) options_.data_dir = default_data_dir();
  if (!fs::exists(options_.data_dir)) {
    fs::create_directories(options_.data_dir);
    fs::permissions(options_.data_dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::create_directories(options_.data_dir / "clips");
  fonts_ = options_.fonts ? *options_.fonts : FontCatalog::installed();
  store_ = std::make_unique<Store>(database_path(options_.data_dir));
  make_owner_only(path_utf8(database_path(options_.data_dir)));

  Account defaults{default_login(), std::string(DEFAULT_LAYOUT), std::string(DEFAULT_STYLE),
                   fonts_.default_family()};
  store_->init_account(defaults, options_.login);
  flow_ = std::make_unique<DeviceFlow>(*store_, options_.clock, options_.device_flow);
  formatter_ = std::make_unique<Formatter>(options_.formatter);
  worker_ = std::make_unique<Worker>(*store_, *formatter_, fonts_, options_.data_dir / "clips",
                                     options_.clock, options_.log, options_.keep_days);
}

Service::~Service() {
  stop();
}

int Service::start() {
  if (server_) return port_;
  // Nothing is received yet: any clip folder without its clip is a crash's leftover.
  clean_up_clips(*store_, options_.data_dir / "clips", options_.log);
  remove_old_clips(*store_, options_.data_dir / "clips", options_.clock(), options_.keep_days,
                   options_.log);
  server_ = std::make_unique<BoundedServer>(options_.limits);
  server_->set_payload_max_length(static_cast<size_t>(std::max(options_.max_bytes, DRAIN_LIMIT)));
  // A Service lives longer than its routes' server, so `this` stays valid.
  if (!routes_) routes_ = std::make_shared<Routes>(Routes{*this});
  routes_->install(*server_);

  const int port = options_.port == 0
                       ? server_->bind_to_any_port(options_.host)
                       : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port <= 0) {
    server_.reset();
    throw std::runtime_error("cannot listen on " + options_.host + ":" +
                             std::to_string(options_.port));
  }
  port_ = port;
  server_->widen_accept_queue();
  server_thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the server loop runs; wait for it (bounded).
  for (int i = 0; i < 2000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (options_.run_worker) worker_->start();
  return port_;
}

void Service::stop() {
  if (server_) {
    server_->stop();
    if (server_thread_.joinable()) server_thread_.join();
    server_.reset();
  }
  if (worker_) worker_->stop();
}

std::string Service::answer(std::string_view request) {
  if (!offline_server_) {
    offline_server_ = std::make_unique<BoundedServer>(options_.limits);
    offline_server_->set_payload_max_length(
        static_cast<size_t>(std::max(options_.max_bytes, DRAIN_LIMIT)));
    if (!routes_) routes_ = std::make_shared<Routes>(Routes{*this});
    routes_->install(*offline_server_);
  }
  return offline_server_->answer(request);
}

std::string Service::url() const {
  std::string host = options_.host;
  if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port_);
}

}  // namespace vextrel::service
