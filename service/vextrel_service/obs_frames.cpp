/*
 * Asks OBS over its websocket for frame counts and render times, and turns each answer into an
 * ObsFrameStats. The public read() wraps Impl::read(), which connects on first use and keeps the
 * client for later calls. A failed attempt, whether a null client or an exception, sets next_try,
 * and until that time calls return nothing without touching OBS.
 */
#include "vextrel_service/obs_frames.h"

#include <chrono>
#include <exception>

#include "vextrel_desktop/engine.h"
#include "vextrel_desktop/obs_folders.h"
#include "vextrel_desktop/obs_websocket_config.h"
#include "vextrel_desktop/obsws.h"

namespace vextrel::service {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<std::filesystem::path> users_obs_dir() {
  try {
    return desktop::find_obs_config_dir().dir;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A key that is missing or not a number reads as 0, so an incomplete answer gives zero counts
// instead of an exception.
double number(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

struct ObsFrameReader::Impl {
  ObsFrameReaderOptions options;
  std::unique_ptr<desktop::OBSClient> obs;
  double frame_budget_ms = 0;
  std::optional<double> next_try;

  // Null means there is nothing to connect to: no folder, no state, the server disabled or its
  // port closed. Failures while connecting or asking are thrown instead, and the outer read()
  // catches them.
  std::unique_ptr<desktop::OBSClient> connect() {
    const auto dir = options.obs_dir ? options.obs_dir() : users_obs_dir();
    if (!dir) return nullptr;
    const auto state = desktop::read_state(*dir);
    if (!state || !state->enabled || !desktop::port_open(state->port)) return nullptr;
    auto client = std::make_unique<desktop::OBSClient>(
        "127.0.0.1", state->port, state->auth ? state->password : "", nullptr, options.timeout);
    client->connect();
    const Json video = client->call("GetVideoSettings");
    const double numerator = number(video, "fpsNumerator");
    const double denominator = number(video, "fpsDenominator");
    // Worked out once per connection: 60/1 gives 1000 * 1 / 60, about 16.67 ms. Zero means
    // unknown, and Pacer then skips its render time test.
    frame_budget_ms = numerator > 0 && denominator > 0 ? 1000.0 * denominator / numerator : 0;
    return client;
  }

  std::optional<ObsFrameStats> read() {
    const double now = options.clock();
    if (!obs) {
      if (next_try && now < *next_try) return std::nullopt;
      obs = connect();
      if (!obs) {
        next_try = now + options.retry_seconds;
        return std::nullopt;
      }
    }
    const Json stats = obs->call("GetStats");
    ObsFrameStats s;
    s.average_render_ms = number(stats, "averageFrameRenderTime");
    s.render_skipped = static_cast<long long>(number(stats, "renderSkippedFrames"));
    s.render_total = static_cast<long long>(number(stats, "renderTotalFrames"));
    s.output_skipped = static_cast<long long>(number(stats, "outputSkippedFrames"));
    s.output_total = static_cast<long long>(number(stats, "outputTotalFrames"));
    s.frame_budget_ms = frame_budget_ms;
    return s;
  }
};

ObsFrameReader::ObsFrameReader(ObsFrameReaderOptions options) : impl_(std::make_unique<Impl>()) {
  if (!options.clock) options.clock = steady_seconds;
  impl_->options = std::move(options);
}

ObsFrameReader::~ObsFrameReader() = default;

std::optional<ObsFrameStats> ObsFrameReader::read() {
  try {
    return impl_->read();
  } catch (const std::exception&) {
    // Refused, gone or not OBS: asked again after a while.
    impl_->obs.reset();
    // The clock is read again here, so time spent waiting for a timeout does not shorten the
    // pause.
    impl_->next_try = impl_->options.clock() + impl_->options.retry_seconds;
    return std::nullopt;
  }
}

}  // namespace vextrel::service
