// --link: links the computer on behalf of the OBS plugin, reporting each code
// and the end result as events.
#include <ostream>
#include <system_error>

#include "vextrel_client/browser.h"
#include "vextrel_client/linking.h"
#include "vextrel_desktop/cli.h"
#include "vextrel_desktop/linking.h"

namespace vextrel::desktop {

int run_link(Vextrel& client, const CliArgs& args, const CliDeps& deps, std::ostream& out) {
  if (auto record = client.linked()) {
    emit(out, "linked", {{"login", record->login}});
    return 0;
  }

  OpenUrlFn open_url;
  if (args.no_browser)
    open_url = [](const std::string&) {};
  else if (deps.open_url)
    open_url = deps.open_url;
  else
    open_url = [](const std::string& url) { open_in_browser(url); };

  const Linker* watched = nullptr;
  LinkerOptions options;
  options.on_change = [&] {
    auto code = watched->code();
    if (!code) return;  // cleared
    auto url = watched->url();
    emit(out, "code", {{"code", *code}, {"url", url ? Json(*url) : Json(nullptr)}});
  };
  // The same sentence the tray shows, once per run.
  options.on_unreachable = [&](const std::string& text) { emit(out, "log", {{"message", text}}); };
  options.sleep = deps.sleep;
  options.clock = deps.clock;
  Linker linker(
      client, "OBS on " + host_name(), open_url, [](const std::string&) {}, options);
  watched = &linker;

  std::optional<DeviceRecord> record;
  try {
    record = linker.run(true);
  } catch (const std::system_error& e) {
    // The service approved the link but the device record could not be
    // written (read-only or full configuration folder): not linked.
    emit(out, "error", {{"error", std::string("could not save the device record: ") + e.what()}});
    return 1;
  }
  if (!record) {
    emit(out, "error", {{"error", "link expired; click Connect again"}});
    return 1;
  }
  emit(out, "linked", {{"login", record->login}});
  return 0;
}

}  // namespace vextrel::desktop
