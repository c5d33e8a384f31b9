// The clip service: an HTTP server on cpp-httplib with the device-linking API,
// the add-on API (account, clip upload, clip status), the downloads and the
// web pages (routes.h), backed by the SQLite store and the formatting worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vextrel_service/catalog.h"
#include "vextrel_service/device_flow.h"
#include "vextrel_service/formatter.h"
#include "vextrel_service/http_server.h"
#include "vextrel_service/store.h"
#include "vextrel_service/worker.h"

namespace vextrel::service {

inline constexpr int DEFAULT_PORT = 8765;
inline constexpr std::uint64_t DEFAULT_MAX_BYTES = 99614720;  // 95 MiB
inline constexpr int DEFAULT_MONTHLY_LIMIT = 1000;
// Days a finished clip's files are kept (formatted clips, or the upload of a
// clip that failed or needs review).
inline constexpr double DEFAULT_KEEP_DAYS = 30;

struct ServiceOptions {
  std::filesystem::path data_dir;  // the database and the clip files
  std::string host = "127.0.0.1";
  int port = DEFAULT_PORT;  // 0: a free port chosen by the system
  // The base URL under which clients reach the service, when it is not the
  // address they connect to (a reverse proxy); its host is also accepted.
  std::string public_url;
  std::string login;  // replaces the stored login when not empty
  std::uint64_t max_bytes = DEFAULT_MAX_BYTES;
  int monthly_limit = DEFAULT_MONTHLY_LIMIT;
  // Finished clips' files are removed this many days after the clip ended; 0 keeps them.
  double keep_days = DEFAULT_KEEP_DAYS;
  ServerLimits limits;  // connections, and the time allowed for a request's headers
  DeviceFlowSettings device_flow;
  FormatterSettings formatter;
  bool run_worker = true;            // false: clips stay queued (for tests of the queue)
  Clock clock;                       // default: the system clock
  LogSink log;                       // default: standard error
  std::optional<FontCatalog> fonts;  // default: the fonts installed on this machine
};

// The name of the user running the service, or "streamer".
std::string default_login();
// $XDG_DATA_HOME/vextrel-service, or ~/.local/share/vextrel-service.
std::filesystem::path default_data_dir();
// The database file inside a data folder.
std::filesystem::path database_path(const std::filesystem::path& data_dir);

struct RouteContext;

class Service {
 public:
  // Opens the data folder (created, owner-only, when missing) and its database.
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the listening socket, serves on a background thread and starts the
  // worker. Returns the port. Throws std::runtime_error when it cannot bind.
  int start();
  // Stops serving and ends the worker (see Worker::stop).
  void stop();

  int port() const { return port_; }
  // "http://HOST:PORT" of the listening socket.
  std::string url() const;

  Store& store() { return *store_; }
  DeviceFlow& device_flow() { return *flow_; }
  const FontCatalog& fonts() const { return fonts_; }
  bool wait_idle(std::chrono::milliseconds limit) { return worker_->wait_idle(limit); }

  // Answers the bytes of one connection without a socket: the same checks and
  // routes as the listening server. Needs no start().
  std::string answer(std::string_view request);

 private:
  // A server with every route on it, not yet bound.
  std::unique_ptr<BoundedServer> routed_server() const;

  ServiceOptions options_;
  FontCatalog fonts_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<DeviceFlow> flow_;
  std::unique_ptr<Formatter> formatter_;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<RouteContext> routes_;  // what the routes work with
  std::unique_ptr<BoundedServer> server_;
  std::unique_ptr<BoundedServer> offline_server_;  // for answer()
  std::thread server_thread_;
  int port_ = 0;
};

}  // namespace vextrel::service
