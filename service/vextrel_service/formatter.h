// Turns one uploaded video into vertical 1080×1920 H.264/AAC MP4 clips with
// FFmpeg: the chosen layout, an optional burned-in title, and at most
// `max_part_seconds` per clip (a longer upload becomes several clips).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vextrel_service/catalog.h"
#include "vextrel_service/facecam.h"
#include "vextrel_service/run_pacing.h"

namespace vextrel::service {

inline constexpr int OUTPUT_WIDTH = 1080;
inline constexpr int OUTPUT_HEIGHT = 1920;

struct FormatterSettings {
  std::string ffmpeg = "ffmpeg";
  std::string ffprobe = "ffprobe";
  std::string preset = "ultrafast";  // the x264 preset
  int threads = 0;                   // FFmpeg threads; 0 lets FFmpeg choose
  // Seconds allowed for each FFmpeg encode: of processor time at low priority, where other
  // programs may take every processor for hours, and of wall-clock time at normal priority
  // (set_run_limits of vextrel_platform/process.h).
  double timeout = 600;
  double max_part_seconds = 60;
  double max_source_seconds = 600;  // longer uploads are left for review
  // FFmpeg runs that encode one clip's picture at the same time, each a stretch of whole
  // frames that are then joined; 0: one per processor this program may use
  // (usable_processor_count), or per `threads` of them when that is set.
  int parallel_runs = 0;
  // Every FFmpeg and ffprobe run at the lowest CPU and I/O priority
  // (ProcessOptions::low_priority), so that a game and OBS on the same machine come first.
  bool low_priority = true;
  double probe_timeout = 60;  // seconds allowed for each ffprobe run
  // Seconds of wall-clock time for each FFmpeg encode at low priority: a run that hangs
  // without using the processor (blocked, deadlocked) ends after it. A day outlasts a long
  // session of a game that keeps every core busy, and the clip's upload is kept.
  double low_priority_wall_timeout = 24 * 3600;
  // The encodes pause and go on as this says (OBS on the same machine short of time); none:
  // they are never paused.
  std::shared_ptr<RunPacing> pacing = nullptr;
};

struct FormatJob {
  std::filesystem::path input;
  std::filesystem::path out_dir;  // created when missing; parts are written as part_N.mp4
  std::string layout;             // one of LAYOUTS
  std::optional<FacecamBox> facecam;  // for "facecam"; without it that layout is made as "blur"
  std::string style;              // one of STYLES
  std::optional<Font> font;       // needed by the "title" style
  int keep_last = 0;              // > 0: only the last that many seconds
  std::string title;              // the clip's title; parts add " (n/N)"
  int lock_fd = -1;               // the clip's encode lock, held by every FFmpeg run too
};

struct FormattedPart {
  std::filesystem::path file;
  std::string title;
  double duration = 0;
};

struct FormatResult {
  std::string status;  // "done", "failed" or "needs_review"; empty when interrupted
  std::string error;   // a sentence for the user when not "done"
  std::vector<FormattedPart> parts;
  bool interrupted = false;  // `stop` was set before every part was made
};

struct ProbeResult {
  bool readable = false;
  std::string error;  // why it is not readable, without any path of this machine
  bool has_video = false;
  bool has_audio = false;
  std::optional<double> duration;
  // The first video stream's frame rate when it is constant, and when its first frame
  // starts, in seconds after the file's start.
  std::optional<double> frame_rate;
  double video_offset = 0;
  // The first video stream's picture size as FFmpeg hands it to the filters; nothing when
  // it is not known or the picture is turned by its rotation data.
  std::optional<std::pair<int, int>> picture_size;
};

// What one FFmpeg run reads of the upload: `-ss start -t length` before its input.
struct Segment {
  double start = 0;
  double length = 0;
};

// Splits the part [start, start + length) of a video whose frames come `fps` a second from
// `offset` seconds on into at most `count` runs that together take exactly the frames that
// one run over the whole part takes, each frame once: FFmpeg keeps the frames at or after
// a run's start and less than its length after the first of them. The cuts inside the part
// fall half a frame before a frame, so no frame's time sits on one. One run when `fps` is
// unknown.
std::vector<Segment> plan_segments(double start, double length, std::optional<double> fps,
                                   double offset, int count);

// Start and length of each part for a video of `duration` seconds of which the
// last `keep_last` seconds are kept (0: all). One part when the kept length
// exceeds `max_part` by at most a second (its start is cut off); otherwise
// equal parts of at most `max_part` seconds.
std::vector<std::pair<double, double>> plan_parts(double duration, int keep_last, double max_part);

// An FFmpeg filter option value escaped for use inside a filter graph.
std::string escape_filter_value(std::string_view value);

// The filter graph from input 0's first video stream to the label [v]. The
// title is read from `title_file` and drawn `font_size` pixels high. With the source's
// `picture_size` known, the blur layout makes only the blurred bands beside the picture
// and stacks them with it, instead of laying the picture over a whole blurred frame. The
// facecam layout stacks `facecam`'s rectangle over the picture (facecam_band); without a
// rectangle it is the blur layout (made_layout).
std::string filter_graph(const std::string& layout, const std::string& style,
                         const std::filesystem::path& font_file,
                         const std::filesystem::path& title_file, int font_size = 64,
                         const std::optional<std::pair<int, int>>& picture_size = std::nullopt,
                         const std::optional<FacecamBox>& facecam = std::nullopt);

// The facecam layout's top band height in output pixels: the rectangle's shape at the full
// width of the frame, kept between 25 % and 45 % of its height, even. A picture of unknown
// size is taken as 16:9.
int facecam_band(const FacecamBox& box, const std::optional<std::pair<int, int>>& picture_size);

// Where the facecam layout's gameplay window starts along the axis it is cut on, as a
// fraction of the scaled picture: the window `window` wide (a fraction, <= 1) centred, moved
// the least that leaves the cam's span [`from`, `to`) out of it, or centred when no place
// leaves it out.
double gameplay_window_start(double window, double from, double to);

// A title's font size: 64 pixels, smaller for long titles so they fit the width.
int title_font_size(const std::string& title);

class Formatter {
 public:
  explicit Formatter(FormatterSettings settings = {});

  // `lock_fd` as in FormatJob.
  ProbeResult probe(const std::filesystem::path& video, int lock_fd = -1) const;
  // Runs the whole job; `stop` is looked at before each part.
  FormatResult format(const FormatJob& job, const std::atomic<bool>* stop = nullptr) const;

  const FormatterSettings& settings() const { return settings_; }

 private:
  FormatterSettings settings_;
};

}  // namespace vextrel::service
