// What the user is told when a clip job ends: a kind and its values, and the one sentence
// of each kind. The tray application and the OBS plugin both tell the user through these.
// Header-only, as the OBS plugin uses it without the client library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vextrel {

enum class ClipNoticeKind {
  short_ready,   // `path`: the Short (the raw clip when the service sent no vertical clip)
  kept_offline,  // the clip is kept and sent again by a later retry pass
  kept_locally,  // `reason`: why the service did not make the clip; the raw clip stays
  not_made,      // `reason`: why the job could not run to an outcome at all
};

struct ClipNotice {
  ClipNoticeKind kind = ClipNoticeKind::not_made;
  std::string path;
  std::string reason;
};

// The notice of a job's outcome: its status name ("done", "pending", "failed",
// "needs_review", "error"), its raw clip, its formatted clips and its error text ("" when it
// has none, or none that is text). An "error" without a raw clip is a job that never began.
inline ClipNotice clip_notice(std::string_view status, const std::string& raw,
                              const std::vector<std::string>& formatted, const std::string& error) {
  if (status == "done")
    return {ClipNoticeKind::short_ready, formatted.empty() ? raw : formatted.front(), ""};
  if (status == "pending") return {ClipNoticeKind::kept_offline, "", ""};
  if (status == "error" && raw.empty()) return {ClipNoticeKind::not_made, "", error};
  return {ClipNoticeKind::kept_locally, "", error.empty() ? std::string(status) : error};
}

// The sentence of a notice.
inline std::string notice_text(const ClipNotice& notice) {
  switch (notice.kind) {
    case ClipNoticeKind::short_ready:
      return "Your Short is ready: " + notice.path;
    case ClipNoticeKind::kept_offline:
      return "Offline: clip kept locally and will upload automatically";
    case ClipNoticeKind::kept_locally:
      return "Clip kept locally (" + notice.reason + ")";
    case ClipNoticeKind::not_made:
      break;
  }
  return "Couldn't make your Short: " + notice.reason;
}

}  // namespace vextrel
