// A name or folder the user types into a settings field (the tray's questions, the OBS
// plugin's dialogs), as it is kept: the one rule they share. Header only, so that the OBS
// plugin's core can use it without linking the client.
#pragma once

#include <string>
#include <string_view>

namespace vextrel {

// `text` without the spaces and tabs around it; "" when it holds nothing else.
inline std::string trimmed_setting(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

}  // namespace vextrel
