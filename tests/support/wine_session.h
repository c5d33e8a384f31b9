// Windows programs under Wine, driven from a Linux test: a fresh prefix for one Windows user,
// and a program run to its end with its JSON event lines read back (Linux build only; the
// Windows build's own tests run inside Wine).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vextrel_client/json_out.h"
#include "vextrel_platform/process.h"

namespace vextrel::testing {

// The environment of a Wine prefix in `dir` ("prefix" and "home" below it) whose Windows user
// is `user` (Wine names the profile folder after $USER): no Mono or Gecko prompts, no
// display, no messages of Wine's own.
std::vector<std::string> wine_environment(const std::filesystem::path& dir,
                                          const std::string& user);

// Makes the prefix of `env` (its first start makes the Windows user's folders); false with
// Wine's messages in `error` when that fails.
bool boot_wine_prefix(const std::vector<std::string>& env, std::string& error);
// Ends every program of the prefix of `env`.
void stop_wine_prefix(const std::vector<std::string>& env);

// Runs a Windows program (`args` without "wine") under Wine with `env` to its end, or until
// `limit` seconds have passed, with its output captured.
ProcessResult run_wine(std::vector<std::string> args, const std::vector<std::string>& env,
                       double limit);

// One JSON event line of a Windows program (its CR LF end taken off); a failure of the test
// when it is not JSON.
Json parse_event_line(std::string line);

// Runs `args` (starting with "wine") to its end: its exit status (-1 when it did not end
// within `limit`) and its event lines.
std::pair<int, std::vector<Json>> run_events(const std::vector<std::string>& args,
                                             const std::vector<std::string>& env,
                                             std::chrono::seconds limit);

}  // namespace vextrel::testing
