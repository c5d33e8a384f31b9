/*
 * Builds the pages as strings from models that the routes have already filled; nothing is looked
 * up or changed here. Each render function assembles a body, escaping values as it inserts them,
 * and page() puts the shared head, style and navigation around it. The field names and button
 * values written here are the ones the POST handlers read, so both sides must change together.
 */
#include "vextrel_service/pages.h"

namespace vextrel::service {
namespace {

// The title is escaped here but the body is inserted as finished HTML, so callers must have
// escaped every value in it.
std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         html_escape(title) +
         "</title><style>"
         "body{font-family:sans-serif;max-width:40em;margin:2em auto;padding:0 1em;color:#222}"
         "nav a{margin-right:1em}.code{font-family:monospace;font-size:2em;letter-spacing:.1em}"
         ".notice{background:#eef6ee;border:1px solid #9c9;padding:.5em 1em}"
         "table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:.3em;"
         "border-bottom:1px solid #ddd}button{font-size:1em;padding:.3em 1em}"
         "label{display:block;margin:.6em 0}"
         "</style></head><body><nav><a href=\"/device\">Devices</a>"
         "<a href=\"/addons\">Clip settings</a></nav>\n" +
         body + "\n</body></html>\n";
}

std::string hidden(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + html_escape(name) + "\" value=\"" + html_escape(value) +
         "\">";
}

// Marks the choice equal to `current`. If none matches, no option is marked, and a browser then
// preselects the first one, which is what saving the form would send.
std::string select(const std::string& name, const std::string& label,
                   const std::vector<std::string>& choices, const std::string& current) {
  std::string out = "<label>" + html_escape(label) + " <select name=\"" + html_escape(name) + "\">";
  for (const auto& c : choices) {
    out += "<option value=\"" + html_escape(c) + "\"" + (c == current ? " selected" : "") + ">" +
           html_escape(c) + "</option>";
  }
  return out + "</select></label>";
}

}  // namespace

// Escapes both kinds of quotes as well, so the result fits inside a quoted attribute as well as in
// text. Apply it exactly once: "<" becomes "&lt;", and a second pass would make that "&amp;lt;".
// Other bytes pass through unchanged, which keeps UTF-8 text whole.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string render_device_page(const DevicePageModel& m) {
  std::string body = "<h1>Devices of @" + html_escape(m.login) + "</h1>";
  if (!m.notice.empty()) body += "<p class=\"notice\">" + html_escape(m.notice) + "</p>";
  if (m.pending) {
    // `pending` holds the display form of the code first and the device's name second. The hidden
    // field posts the display form back, so that is the form in which approve and deny receive the
    // code.
    body += "<h2>Link a device</h2><p><b>" + html_escape(m.pending->second) +
            "</b> asks to be linked to your account. Approve only if this code is shown on "
            "your device:</p><p class=\"code\">" +
            html_escape(m.pending->first) + "</p><form method=\"post\" action=\"/device\">" +
            hidden("page_token", m.page_token) + hidden("user_code", m.pending->first) +
            "<button name=\"action\" value=\"approve\">Approve</button> "
            "<button name=\"action\" value=\"deny\">Deny</button></form>";
  } else {
    // This form uses GET because it only looks a code up: the code arrives as "user_code" in the
    // query, and no page token is needed.
    body +=
        "<h2>Link a device</h2><form method=\"get\" action=\"/device\"><label>Code shown on "
        "your device <input name=\"user_code\" autocomplete=\"off\" placeholder=\"XXXX-XXXX\">"
        "</label><button>Continue</button></form>";
  }
  body += "<h2>Linked devices</h2>";
  if (m.devices.empty()) {
    body += "<p>No device is linked.</p>";
  } else {
    body += "<table><tr><th>Device</th><th>Linked</th><th>Last used</th><th></th></tr>";
    for (const auto& d : m.devices) {
      // Every row has its own form, but they share the page's one token. The first post uses it
      // up, and the page loaded after the redirect brings a new one.
      body += "<tr><td>" + html_escape(d.name) + "<br><small>" + html_escape(d.id) +
              "</small></td><td>" + html_escape(d.linked) + "</td><td>" + html_escape(d.last_seen) +
              "</td><td><form method=\"post\" action=\"/device/revoke\">" +
              hidden("page_token", m.page_token) + hidden("device_id", d.id) +
              "<button>Revoke</button></form></td></tr>";
    }
    body += "</table>";
  }
  return page("Devices", body);
}

std::string render_addons_page(const AddonsPageModel& m) {
  std::string body = "<h1>Clip settings of @" + html_escape(m.login) + "</h1>";
  if (!m.notice.empty()) body += "<p class=\"notice\">" + html_escape(m.notice) + "</p>";
  // The help text is a constant of ours without markup characters, so it is inserted without
  // escaping.
  body += "<form method=\"post\" action=\"/addons\">" + hidden("page_token", m.page_token) +
          select("layout", "Layout", m.layouts, m.layout) + "<p><small>" + FACECAM_LAYOUT_HELP +
          "</small></p>" + select("style", "Style", m.styles, m.style);
  // With no fonts there is no "font" field in the post, which addons_save() takes as "keep the
  // current font".
  if (m.fonts.empty())
    body += "<p>No fonts are installed on this machine.</p>";
  else
    body += select("font", "Font", m.fonts, m.font);
  body += "<button>Save</button></form>";
  body += "<h2>Limits</h2><p>" + std::to_string(m.used_this_month) + " of " +
          std::to_string(m.monthly_limit) +
          " clips used this month. Largest upload: " + std::to_string(m.max_bytes) + " bytes.</p>";
  return page("Clip settings", body);
}

std::string render_index_page(const std::string& login) {
  return page("Vextrel clip service",
              "<h1>Vextrel clip service</h1><p>Account @" + html_escape(login) +
                  ".</p><ul><li><a href=\"/device\">Link and revoke devices</a></li>"
                  "<li><a href=\"/addons\">Layout, style and font</a></li></ul>");
}

}  // namespace vextrel::service
