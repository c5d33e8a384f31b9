// No channel between Vextrel processes on macOS yet: both ends say so.
#include "vextrel_platform/app_channel.h"

namespace vextrel {

struct AppChannel::Impl {};

AppChannel::AppChannel(Callback, std::chrono::milliseconds) {
  throw AppChannelError("asking the tray app from the command line is not available on macOS");
}

AppChannel::~AppChannel() = default;

void request_clip(std::chrono::milliseconds) {
  throw AppChannelError("asking the tray app from the command line is not available on macOS");
}

}  // namespace vextrel
