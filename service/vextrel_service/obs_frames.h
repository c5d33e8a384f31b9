// Reading OBS Studio's frame stats on this machine, for pacing the service's FFmpeg runs:
// obs-websocket's GetStats and GetVideoSettings, reached with the websocket settings in
// OBS's own files. A hosted service has no OBS beside it and finds none.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "vextrel_service/pacing.h"

namespace vextrel::service {

struct ObsFrameReaderOptions {
  // OBS's configuration folder; default: the one the user's OBS reads (as the desktop
  // program finds it). Nothing: there is no OBS to ask.
  std::function<std::optional<std::filesystem::path>()> obs_dir;
  // After OBS could not be asked, the seconds until it is tried again.
  double retry_seconds = 10;
  double timeout = 2;  // seconds for connecting and for each request
  std::function<double()> clock;  // seconds; default: a steady clock
};

class ObsFrameReader {
 public:
  explicit ObsFrameReader(ObsFrameReaderOptions options = {});
  ~ObsFrameReader();
  ObsFrameReader(const ObsFrameReader&) = delete;
  ObsFrameReader& operator=(const ObsFrameReader&) = delete;

  // OBS's stats now, or nothing when OBS does not run, has its websocket server off, refuses
  // us, or cannot be read. Keeps its connection between calls. Never throws.
  std::optional<ObsFrameStats> read();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vextrel::service
