/*
 * Sets up the service client and holds what its requests rely on: the base URL, the credential
 * store, the clock, the log sink and the error type for refused requests. The constructor fills
 * each option left empty with a default, so other methods can use the members without checking
 * them. The base URL comes from the environment or the build. Of this state, the log sink has its
 * own lock, because it can be replaced while lines are being logged.
 */
#include "vextrel_client/vextrel.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "vextrel_client/paths.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

// The build's own origin: CMake's VEXTREL_DEFAULT_API (packages built to run with the local
// clip service set it to that service's address).
constexpr const char* BUILT_IN_API = VEXTREL_BUILT_IN_API;

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string choose_api(const char* env_value, std::string_view built_in) {
  return env_value ? std::string(env_value) : std::string(built_in);
}

std::string_view built_in_api() {
  return BUILT_IN_API;
}

const std::string& DEFAULT_API() {
  // The static is initialised once, so a later change of the variable has no effect in this
  // process.
  static const std::string value = choose_api(std::getenv("VEXTREL_API"), BUILT_IN_API);
  return value;
}

void real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ApiError::ApiError(long status, Json body)
    : std::runtime_error([&] {
        // The base class is built before the members, so this text is made while `body` is still
        // intact; only body_, the last one, moves from it. A 401 with {"error": "not linked"}
        // reads "HTTP 401: not linked".
        std::string error;
        if (body.is_object()) {
          auto it = body.find("error");
          if (it != body.end() && !it->is_null()) {
            error = it->is_string() ? it->get<std::string>() : dump_line(*it);
          }
        }
        if (error.empty()) error = dump_line(body.is_object() ? body : Json::object());
        return "HTTP " + std::to_string(status) + ": " + error;
      }()),
      status_(status),
      body_(body.is_object() ? std::move(body) : Json::object()) {}

std::string ApiError::error_value() const {
  auto it = body_.find("error");
  // An "error" that is not a string gives "" here, although the exception's message shows its JSON
  // text.
  if (it != body_.end() && it->is_string()) return it->get<std::string>();
  return "";
}

Vextrel::Vextrel() : Vextrel(Options{}) {}

Vextrel::Vextrel(Options options)
    : api_(strip_trailing_slashes(options.api ? *options.api : DEFAULT_API())),
      store_(options.store ? std::move(options.store) : std::make_shared<TokenStore>()),
      root_(options.root.empty() ? videos_dir() : options.root),
      source_(std::move(options.source)),
      clock_(options.clock ? std::move(options.clock) : ClockFn(wall_clock)),
      transfer_timeout_(options.transfer_timeout),
      check_downloads_(options.check_downloads),
      download_cap_floor_(options.download_cap_floor),
      log_(options.log ? std::move(options.log)
                       : LogFn([](const std::string& line) { std::cout << line << std::endl; })) {}

void Vextrel::set_log(LogFn log) {
  std::lock_guard lock(log_mutex_);
  // An empty function silences the log here, whereas in the constructor's options it means
  // standard output.
  log_ = log ? std::move(log) : LogFn([](const std::string&) {});
}

void Vextrel::log(const std::string& line) const {
  LogFn sink;
  {
    std::lock_guard lock(log_mutex_);
    // The sink is copied under the lock and called after it is released, so a sink may itself call
    // log or set_log without deadlock. A sink being replaced can still receive a line already on
    // its way.
    sink = log_;
  }
  if (sink) sink(line);
}

std::optional<DeviceRecord> Vextrel::linked() const {
  return store_->load();
}

void Vextrel::unlink() const {
  store_->clear();
}

std::string Vextrel::user_agent() const {
  return std::string("vextrel-addon/") + VERSION + " (" + source_ + ")";
}

}  // namespace vextrel
