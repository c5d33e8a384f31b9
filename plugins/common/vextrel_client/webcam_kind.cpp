/*
 * Matches an input kind against a fixed list of camera kinds by exact comparison, so a versioned
 * kind has to go through unversioned_kind before is_webcam_kind can find it.
 */
#include "vextrel_client/webcam_kind.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vextrel {
namespace {

constexpr std::array<std::string_view, 6> WEBCAM_KINDS{
    "dshow_input",           // Windows
    "macos-avcapture",       // macOS
    "macos-avcapture-fast",  // macOS
    "av_capture_input",      // macOS, the older camera source
    "v4l2_input",            // Linux
    "pipewire-camera-source",
};

}  // namespace

std::string unversioned_kind(std::string_view kind) {
  const auto mark = kind.rfind("_v");
  if (mark == std::string_view::npos || mark == 0 || mark + 2 == kind.size())
    return std::string(kind);
  // One character that is no digit keeps the kind whole: "my_video" has its mark at 2, and "ideo"
  // is no version.
  for (std::size_t i = mark + 2; i < kind.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(kind[i]))) return std::string(kind);
  return std::string(kind.substr(0, mark));
}

bool is_webcam_kind(std::string_view kind) {
  return std::find(WEBCAM_KINDS.begin(), WEBCAM_KINDS.end(), kind) != WEBCAM_KINDS.end();
}

}  // namespace vextrel
