// The web pages: the index, /device (approve or deny a code, revoke a linked device) and
// /addons (the account's layout, style and font). A form post must come from our own pages:
// the same origin, and the one-time token of the page it was sent from.
#include <map>

#include "vextrel_service/answers.h"
#include "vextrel_service/host_check.h"
#include "vextrel_service/pages.h"
#include "vextrel_service/request_fields.h"
#include "vextrel_service/routes.h"
#include "vextrel_service/secrets.h"
#include "vextrel_service/time_text.h"

namespace vextrel::service {
namespace {

using httplib::Request;
using httplib::Response;

// How long a page may stay open before its form is refused; the end time is stored with the token
// when the page is made.
constexpr double PAGE_TOKEN_SECONDS = 3600;

// Sentences for the keys that the redirects put in "?notice=". The page shows the sentence found
// here and not the text of the URL, so a new key needs an entry here to be seen.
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

// Why a form post is refused, or nothing when it came from our own page; the page's token
// is used up once it is found.
std::optional<std::string> form_refusal(const RouteContext& c, const Request& req) {
  // Browsers set this header themselves. It is empty when the client does not send it, and then
  // the checks below decide; "none" marks a request the user started directly.
  std::string site = req.get_header_value("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none")
    return "This request came from another web site and was ignored.";
  if (req.has_header("Origin")) {
    std::string origin = lower(req.get_header_value("Origin"));
    auto authority = request_authority(req);
    bool ok = authority && origin == http_origin(*authority);
    // Behind a proxy the Host header or the scheme can differ from what the browser sees, so the
    // configured public address is accepted as well.
    if (!c.options.public_url.empty() && origin == origin_of(c.options.public_url)) ok = true;
    if (!ok) return "This request came from another web site and was ignored.";
  }
  // Checked last, because taking the token uses it up: a post refused for its origin leaves the
  // token valid for the real page.
  std::string token = field(form_of(req), "page_token");
  if (token.empty() || !c.store.take_page_token(sha256_hex(token), c.now()))
    return "This page has expired. Open it again and repeat the step.";
  return std::nullopt;
}

// The page gets the token itself and the store gets its SHA-256, which is why form_refusal()
// hashes the posted value before looking it up. Each rendering of a page with forms needs a fresh
// token.
std::string new_page_token(const RouteContext& c) {
  std::string token = random_token(32);
  const double t = c.now();
  c.store.add_page_token(sha256_hex(token), t, t + PAGE_TOKEN_SECONDS);
  return token;
}

// The message is escaped, but `back` goes into the link as it is, so pass a fixed path of our own,
// as the callers here do.
void page_refused(Response& res, const std::string& message, const std::string& back) {
  send_html(res, 403,
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Refused</title></head>"
            "<body><p>" +
                html_escape(message) + "</p><p><a href=\"" + back +
                "\">Back</a></p></body></html>\n");
}

void device_page(const RouteContext& c, const Request& req, Response& res) {
  DevicePageModel m;
  m.login = c.store.account().login;
  const Form query = query_of(req);
  std::string key = field(query, "notice");
  if (auto it = device_notices().find(key); it != device_notices().end()) m.notice = it->second;
  // A typed code only looks up the waiting device and shows it for confirmation; approving or
  // denying takes a separate POST. If the lookup fails, its message replaces any notice from the
  // URL.
  if (std::string typed = field(query, "user_code"); !typed.empty()) {
    if (auto code = c.flow.pending(typed))
      m.pending = std::make_pair(display_user_code(code->user_code), code->name);
    else
      m.notice = "No device is waiting with that code. It may have expired or been used.";
  }
  for (const auto& d : c.store.devices())
    m.devices.push_back(
        DeviceRow{d.id, d.name, local_minute(d.created), local_minute(d.last_seen)});
  m.page_token = new_page_token(c);
  send_html(res, 200, render_device_page(m));
}

void device_decide(const RouteContext& c, const Request& req, Response& res) {
  if (auto refusal = form_refusal(c, req)) return page_refused(res, *refusal, "/device");
  const Form form = form_of(req);
  std::string action = field(form, "action");
  std::string code = field(form, "user_code");
  // Checked before the flow is called, because the next line treats whatever is not "approve" as a
  // denial.
  if (action != "approve" && action != "deny") return send_html(res, 400, "<p>Unknown action.</p>");
  Decision d = action == "approve" ? c.flow.approve(code) : c.flow.deny(code);
  // These values must be keys of device_notices(), or the page after the redirect shows no notice.
  std::string notice = d == Decision::done      ? (action == "approve" ? "approved" : "denied")
                       : d == Decision::expired ? "expired"
                       : d == Decision::decided ? "decided"
                                                : "unknown";
  if (d == Decision::done) c.log(std::string("a device code was ") + notice + " on the web page");
  // 303 makes the browser fetch the page with GET, so reloading it does not post the form again,
  // and the new page carries a new token.
  res.set_redirect("/device?notice=" + notice, 303);
}

void device_revoke(const RouteContext& c, const Request& req, Response& res) {
  if (auto refusal = form_refusal(c, req)) return page_refused(res, *refusal, "/device");
  std::string id = field(form_of(req), "device_id");
  if (c.flow.revoke(id)) c.log("device " + id + " revoked");
  res.set_redirect("/device?notice=revoked", 303);
}

void addons_page(const RouteContext& c, const Request& req, Response& res) {
  Account account = c.store.account();
  AddonsPageModel m;
  m.login = account.login;
  if (field(query_of(req), "notice") == "saved") m.notice = "Saved. New clips use these settings.";
  m.layout = account.layout;
  m.style = account.style;
  m.font = account.font;
  m.layouts = LAYOUTS;
  m.styles = STYLES;
  m.fonts = c.fonts.families();
  // Usage is looked up by UTC month, so the count changes over at midnight UTC and not at local
  // midnight.
  m.used_this_month = c.store.month_usage(utc_month(c.now()));
  m.monthly_limit = c.options.monthly_limit;
  m.max_bytes = c.options.max_bytes;
  m.page_token = new_page_token(c);
  send_html(res, 200, render_addons_page(m));
}

// Checks layout, style and font before the single call that stores them, so one bad value leaves
// all three settings as they were.
void addons_save(const RouteContext& c, const Request& req, Response& res) {
  if (auto refusal = form_refusal(c, req)) return page_refused(res, *refusal, "/addons");
  Account account = c.store.account();
  const Form form = form_of(req);
  auto layout = pick(LAYOUTS, field(form, "layout"));
  auto style = pick(STYLES, field(form, "style"));
  std::string font = account.font;
  // The form has no font field when no fonts are installed. The account's font is then kept, while
  // a font that was posted but is not found is refused.
  if (form.count("font")) {
    auto found = c.fonts.find(field(form, "font"));
    if (!found) return send_html(res, 400, "<p>Unknown font.</p>");
    // Stores the family name as the font list has it, not the posted text.
    font = found->family;
  }
  if (!layout || !style) return send_html(res, 400, "<p>Unknown layout or style.</p>");
  c.store.set_preferences(*layout, *style, font);
  res.set_redirect("/addons?notice=saved", 303);
}

}  // namespace

// The handlers keep a pointer to the context, not a copy, so the context must outlive the server's
// use of these routes.
void install_page_routes(httplib::Server& server, const RouteContext& context) {
  const RouteContext* c = &context;
  server.Get("/", [c](const Request&, Response& res) {
    send_html(res, 200, render_index_page(c->store.account().login));
  });
  server.Get("/device", [c](const Request& req, Response& res) { device_page(*c, req, res); });
  server.Post("/device", [c](const Request& req, Response& res) { device_decide(*c, req, res); });
  server.Post("/device/revoke",
              [c](const Request& req, Response& res) { device_revoke(*c, req, res); });
  server.Get("/addons", [c](const Request& req, Response& res) { addons_page(*c, req, res); });
  server.Post("/addons", [c](const Request& req, Response& res) { addons_save(*c, req, res); });
}

}  // namespace vextrel::service
