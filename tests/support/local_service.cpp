/*
 * Drives the clip service as its user would: through its command line, its web page and the
 * desktop program's headless sign-in. The constructor learns the address from the child's first
 * line of output; the later calls use that address or the same data folder. The sign-in and page
 * helpers return an empty string on success and otherwise the cause, so a test can compare with ""
 * and have the reason in its failure message.
 */
#include "support/local_service.h"

#include <regex>
#include <stdexcept>

#include <httplib.h>

#include "support/temp_dir.h"
#include "vextrel_client/json_out.h"
#include "vextrel_platform/process.h"

namespace vextrel::testing {

LocalClipService::LocalClipService(const std::filesystem::path& data,
                                   std::vector<std::string> extra)
    : data_(data) {
  std::vector<std::string> argv = {program(), "--port", "0", "--data", data.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<MonitoredProcess>(argv);
  const std::string prefix = "listening on ";
  auto first = process_->next_line(std::chrono::seconds(30));
  // rfind at position 0 matches only a line that begins with the prefix; what follows it is the
  // address.
  if (!first || first->rfind(prefix, 0) != 0)
    throw std::runtime_error("the clip service did not start: " + first.value_or("(nothing)"));
  api_ = first->substr(prefix.size());
}

std::string LocalClipService::program() {
  return (binary_dir() / "service" / "vextrel-service").string();
}

std::string LocalClipService::approve(const std::string& user_code) const {
  ProcessOptions o;
  o.timeout = 30;
  // A second run of the same program, tied to the running service by the data folder alone.
  ProcessResult r = run_process({program(), "approve", user_code, "--data", data_.string()}, o);
  return r.exit_code == 0 ? "" : r.out + r.err;
}

std::string LocalClipService::link_headless(const std::vector<std::string>& env) const {
  using namespace std::chrono_literals;
  MonitoredProcess child(
      {(binary_dir() / "desktop" / "Vextrel").string(), "--link", "--no-browser"},
      {.env = env, .cwd = ""});
  auto code_line = child.next_line(30s);
  if (!code_line) return "Vextrel --link gave no code";
  try {
    const Json code = parse_json(*code_line);
    if (code.value("event", "") != "code") return "Vextrel --link said " + *code_line;
    // The approval has to come between the child's two lines: the code is known only from the
    // first, and "linked" is awaited only once it is approved.
    if (std::string e = approve(code["code"].get<std::string>()); !e.empty()) return e;
    auto linked = child.next_line(30s);
    if (!linked || parse_json(*linked).value("event", "") != "linked")
      return "Vextrel --link said " + linked.value_or("nothing");
  } catch (const std::exception& e) {
    return std::string("Vextrel --link: ") + e.what();
  }
  return child.wait(10s) == 0 ? "" : "Vextrel --link did not end with status 0";
}

std::string LocalClipService::choose_on_addons_page(const std::string& layout,
                                                   const std::string& style) const {
  httplib::Client page(api_);
  page.set_connection_timeout(10);
  page.set_read_timeout(30);
  auto form = page.Get("/addons");
  if (!form || form->status != 200) return "GET /addons failed";
  std::smatch token;
  // The form's token has to be read from a fresh page and sent back with the choice; the group
  // captures what stands between the quotes.
  if (!std::regex_search(form->body, token, std::regex(R"(name="page_token" value="([^"]+)\")")))
    return "the /addons page has no page token";
  auto saved = page.Post("/addons", httplib::Params{{"page_token", token[1].str()},
                                                    {"layout", layout},
                                                    {"style", style}});
  if (!saved) return "POST /addons failed";
  // The client does not follow redirects by default, so the 303 after an accepted form is seen
  // here.
  if (saved->status != 303) return "POST /addons answered " + std::to_string(saved->status) + ": " +
                                   saved->body;
  return "";
}

}  // namespace vextrel::testing
