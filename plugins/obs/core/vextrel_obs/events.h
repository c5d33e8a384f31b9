// The headless events that Vextrel prints, one JSON object per line, and what
// the plugin makes of them: the account panel's state and a clip job's outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vextrel::obs {

using Json = nlohmann::ordered_json;

// One line of Vextrel's output. `name` is empty for a line that is not a JSON
// object with a text "event" (such a line is kept in `line` and otherwise ignored).
struct Event {
  std::string name;
  Json body = Json::object();
  std::string line;

  bool valid() const { return !name.empty(); }
  // A text value of the body; empty when absent or not text.
  std::string text(const char* key) const;
};

Event parse_event(std::string_view line);

// Cuts a stream of output into lines as it comes; a line end may be LF or CR LF.
class LineSplitter {
 public:
  std::vector<std::string> feed(std::string_view chunk);
  // What is left without a line end when the stream has ended.
  std::optional<std::string> finish();

 private:
  std::string pending_;
};

}  // namespace vextrel::obs
