#include "support/wine_session.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/monitored_process.h"
#include "vextrel_platform/process.h"

namespace vextrel::testing {

std::vector<std::string> wine_environment(const std::filesystem::path& dir,
                                          const std::string& user) {
  return {"WINEPREFIX=" + (dir / "prefix").string(),
          "WINEARCH=win64",
          "WINEDEBUG=-all",
          "WINEDLLOVERRIDES=mscoree,mshtml=",  // no Mono or Gecko installer prompts
          "USER=" + user,
          "LOGNAME=" + user,
          "LANG=C.UTF-8",
          "HOME=" + (dir / "home").string(),
          "DISPLAY="};
}

bool boot_wine_prefix(const std::vector<std::string>& env, std::string& error) {
  ProcessOptions o;
  o.timeout = 180;
  o.env_overrides = env;
  // Wine's first start in a new prefix has, rarely and on a busy machine, ended within
  // milliseconds having said nothing. That is Wine setting up, not what a test looks at: one
  // more try, with Wine's own error messages on, and both failures told when that fails too.
  std::string failures;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2)
      for (std::string& v : o.env_overrides)
        if (v.rfind("WINEDEBUG=", 0) == 0) v = "WINEDEBUG=err+all";
    ProcessResult boot = run_process({"wine", "wineboot", "--init"}, o);
    if (boot.exit_code == 0) {
      if (!failures.empty())
        std::fprintf(stderr, "Wine's first start failed: %s\n", failures.c_str());
      run_process({"wineserver", "--wait"}, o);
      return true;
    }
    failures += "wineboot --init ended with " + std::to_string(boot.exit_code) + ": " + boot.err +
                boot.out + "\n";
    stop_wine_prefix(env);
  }
  error = failures;
  return false;
}

void stop_wine_prefix(const std::vector<std::string>& env) {
  ProcessOptions o;
  o.timeout = 30;
  o.env_overrides = env;
  try {
    run_process({"wineserver", "--kill"}, o);
  } catch (const std::exception&) {
  }
}

Json parse_event_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Json event = parse_json_or_discarded(line);
  EXPECT_FALSE(event.is_discarded()) << "not a JSON line: " << line;
  return event;
}

ProcessResult run_wine(std::vector<std::string> args, const std::vector<std::string>& env,
                       double limit) {
  args.insert(args.begin(), "wine");
  ProcessOptions o;
  o.timeout = limit;
  o.env_overrides = env;
  return run_process(args, o);
}

std::pair<int, std::vector<Json>> run_events(const std::vector<std::string>& args,
                                             const std::vector<std::string>& env,
                                             std::chrono::seconds limit) {
  MonitoredProcess child(args, {env, ""});
  std::vector<Json> events;
  while (auto line = child.next_line(limit)) events.push_back(parse_event_line(*line));
  return {child.wait(limit).value_or(-1), events};
}

}  // namespace vextrel::testing
