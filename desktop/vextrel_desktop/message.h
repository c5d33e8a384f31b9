// The messages the desktop program shows the user.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "vextrel_client/notices.h"

namespace vextrel::desktop {

// A message of the engine for the user: its text, and at the end of a clip job the notice it
// is made from (whose values, such as the Short's path, the tray reads from there). Made
// from plain text for every other message; a listener that shows only text takes it as text.
struct EngineMessage {
  EngineMessage(std::string text) : text(std::move(text)) {}
  EngineMessage(const char* text) : text(text) {}
  EngineMessage(const ClipNotice& notice) : text(notice_text(notice)), clip(notice) {}
  operator const std::string&() const { return text; }

  std::string text;
  std::optional<ClipNotice> clip;
};

}  // namespace vextrel::desktop
