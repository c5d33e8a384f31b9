// Recorded event streams of Vextrel's headless commands, kept beside the tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vextrel_obs/events.h"

namespace vextrel::obs {

inline std::filesystem::path stream_file(const std::string& name) {
  // The name comes without its extension: "done" gives tests/obs_plugin/streams/done.jsonl under
  // the source directory.
  return testing::source_dir() / "tests" / "obs_plugin" / "streams" / (name + ".jsonl");
}

// Parses the recording line by line, so the events keep the order of the file.
inline std::vector<Event> read_stream(const std::string& name) {
  LineSplitter splitter;
  std::vector<Event> events;
  for (const auto& line : splitter.feed(testing::read_file(stream_file(name))))
    events.push_back(parse_event(line));
  // Text after the last line end comes out only here; without this step, a recording with no final
  // line end would lose its last event.
  if (auto rest = splitter.finish()) events.push_back(parse_event(*rest));
  return events;
}

}  // namespace vextrel::obs
