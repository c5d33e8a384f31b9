// The FFmpeg command lines that make one part of a clip: one run for its picture and sound,
// or several runs of whole frames at the same time and one run that joins them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vextrel_service/formatter.h"

namespace vextrel::service {

// The FFmpeg runs that make one part: the encodes, run at the same time, and when there are
// several, the run that joins them, with the list of their files it reads.
struct PartCommands {
  std::vector<std::vector<std::string>> encodes;
  std::vector<std::string> join;  // empty for a part made in one run
  std::filesystem::path list;
  std::string list_text;
  std::vector<std::filesystem::path> files;  // of the runs' making: the list and their files
};

// What a part is cut from: [start, start + seconds) of the job's upload, through `graph` (to
// the label [v]), into `work`.
struct PartSource {
  const FormatJob& job;
  const ProbeResult& info;
  double start = 0;
  double seconds = 0;
  std::string graph;
  std::filesystem::path work;
};

// The part in one run: picture and sound.
PartCommands one_run(const FormatterSettings& settings, const PartSource& source);

// The part N (`n`) in runs of `segments` (part_N.run_K.mp4, listed in part_N.runs.txt) at the
// same time, and one run that joins them into `work` with the sound.
PartCommands joined_runs(const FormatterSettings& settings, const PartSource& source,
                         const std::vector<Segment>& segments, const std::string& n);

}  // namespace vextrel::service
