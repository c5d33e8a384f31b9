// The Service's life cycle: its data folder and parts, the listening server and the worker.
// What it answers is in routes.h.
#include "vextrel_service/service.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "vextrel_platform/folders.h"
#include "vextrel_platform/owner_only.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/system_info.h"
#include "vextrel_service/routes.h"

namespace vextrel::service {

namespace fs = std::filesystem;

// Only ASCII letters, digits, "_", "-" and "." are kept, so a name written wholly in other
// characters ends up empty and becomes "streamer", as "root" does. The result has at most 39
// characters.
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

// The parts are built in the order they need each other: folder, fonts, store, account, then the
// device flow, formatter and worker, and last the RouteContext that refers to them. No socket is
// opened here; start() does that.
Service::Service(ServiceOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_clock_seconds;
  if (!options_.log) {
    // The static mutex keeps lines logged from different threads from mixing.
    options_.log = [](const std::string& line) {
      static std::mutex mutex;
      std::lock_guard lock(mutex);
      std::cerr << line << std::endl;
    };
  }
  if (options_.data_dir.empty()) options_.data_dir = default_data_dir();
  if (!fs::exists(options_.data_dir)) {
    fs::create_directories(options_.data_dir);
    // Only a folder made here gets owner-only permissions; one that already exists keeps its own.
    fs::permissions(options_.data_dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::create_directories(options_.data_dir / "clips");
  fonts_ = options_.fonts ? *options_.fonts : FontCatalog::installed();
  store_ = std::make_unique<Store>(database_path(options_.data_dir));
  // This comes after the Store is opened, because opening it is what creates a missing database
  // file.
  make_owner_only(path_utf8(database_path(options_.data_dir)));

  Account defaults{default_login(), std::string(DEFAULT_LAYOUT), std::string(DEFAULT_STYLE),
                   fonts_.default_family()};
  // The defaults count only for a database without an account yet, while a login given in the
  // options replaces the stored one at every start of the service.
  store_->init_account(defaults, options_.login);
  flow_ = std::make_unique<DeviceFlow>(*store_, options_.clock, options_.device_flow);
  formatter_ = std::make_unique<Formatter>(options_.formatter);
  worker_ = std::make_unique<Worker>(*store_, *formatter_, fonts_, options_.data_dir / "clips",
                                     options_.clock, options_.log, options_.keep_days);
  // The context holds references to members and a lambda on `this`, which stay valid because a
  // Service can be neither copied nor moved.
  routes_ = std::make_unique<RouteContext>(
      RouteContext{options_, *store_, *flow_, fonts_, *worker_, [this] { return url(); }});
}

Service::~Service() {
  stop();
}

int Service::start() {
  // A second start() while the server exists changes nothing and returns the same port.
  if (server_) return port_;
  // Nothing is received yet: any clip folder without its clip is a crash's leftover.
  clean_up_clips(*store_, options_.data_dir / "clips", options_.log);
  remove_old_clips(*store_, options_.data_dir / "clips", options_.clock(), options_.keep_days,
                   options_.log);
  server_ = routed_server();
  // Both ways of binding end in one number: the port on success, or a value of 0 or less on
  // failure.
  const int port = options_.port == 0
                       ? server_->bind_to_any_port(options_.host)
                       : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port <= 0) {
    // Without this reset, a later start() would take the unbound server for a running one and
    // return early.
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

// The server goes first, so no request is being answered on its thread when the worker is stopped.
// Calling it again is harmless to the server part, since server_ is then null; the destructor
// relies on this.
void Service::stop() {
  if (server_) {
    server_->stop();
    if (server_thread_.joinable()) server_thread_.join();
    server_.reset();
  }
  if (worker_) worker_->stop();
}

std::string Service::answer(std::string_view request) {
  // Built at the first call and kept for later ones, apart from the listening server.
  if (!offline_server_) offline_server_ = routed_server();
  return offline_server_->answer(request);
}

std::unique_ptr<BoundedServer> Service::routed_server() const {
  auto server = std::make_unique<BoundedServer>(options_.limits);
  // The larger of the two limits counts: 99614720 bytes by default, but 16 MiB if max_bytes were
  // set to 1 MiB, so that refused uploads can still be drained up to DRAIN_LIMIT.
  server->set_payload_max_length(static_cast<size_t>(std::max(options_.max_bytes, DRAIN_LIMIT)));
  // The Service outlives its servers, so the routes' parts stay valid.
  install_routes(*server, *routes_);
  return server;
}

std::string Service::url() const {
  std::string host = options_.host;
  if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port_);
}

}  // namespace vextrel::service
