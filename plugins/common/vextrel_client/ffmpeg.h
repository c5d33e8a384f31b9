// The FFmpeg command-line tools, run as child processes: finding them, the probe of a
// clip's duration, the trim of a replay, the shrink for upload and the check of a download.
//
// Everything works without FFmpeg: durations come out absent, replays are
// copied whole, downloads are taken as they are, and only a clip over the upload limit
// cannot be handled.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vextrel_platform/process.h"

namespace vextrel {

// Hard limits for each FFmpeg child, in seconds. The shrink's is of processor time when it
// runs at low priority, with SHRINK_LOW_PRIORITY_WALL_TIMEOUT of wall-clock time for a run
// that hangs without using the processor (set_run_limits of vextrel_platform/process.h); the
// others are wall-clock time.
inline constexpr double PROBE_TIMEOUT = 30;
inline constexpr double TRIM_TIMEOUT = 120;
inline constexpr double SHRINK_TIMEOUT = 600;
inline constexpr double SHRINK_LOW_PRIORITY_WALL_TIMEOUT = 24 * 3600;

// Whether the FFmpeg and ffprobe children of this program (the probes, trims, shrinks and
// download checks here) run at the lowest CPU and I/O priority
// (ProcessOptions::low_priority), so that they do not take time from a game or OBS recording
// on the same machine. One switch for the whole program, on unless turned off; the desktop
// programs set it from their settings at start. Any thread.
void set_low_priority_encoding(bool low);
bool low_priority_encoding();

// Runs one of the light FFmpeg or ffprobe runs (a probe, the stream-copy trim, the download
// check: demuxing only, a fraction of a second of processor time) as run_process does, at the
// priority low_priority_encoding() says. A low-priority run that reached `timeout` (its
// processors were taken by other programs the whole time) is run once more at normal priority:
// a probe given up on would take a good download for a broken one, or leave a clip untrimmed.
// Throws what run_process throws.
ProcessResult run_light_tool(const std::vector<std::string>& argv, double timeout);
// The same with the priority and everything else that `options` says.
ProcessResult run_light_tool(const std::vector<std::string>& argv, ProcessOptions options);

// The first of "ffmpeg", "ffmpeg.exe" found on the executable search path.
std::optional<std::string> which_ffmpeg();

// The ffprobe to use beside `ffmpeg`: the one on the executable search path, else the one in
// the same folder as `ffmpeg` (the packaged tools); nothing when there is none.
std::optional<std::string> find_ffprobe(const std::optional<std::string>& ffmpeg);

// The settled ffmpeg path: the given one (even an empty one, meaning none), else
// which_ffmpeg(). An empty result means there is no ffmpeg.
std::string settle_ffmpeg(const std::optional<std::string>& ffmpeg);

// A video's duration in seconds: ffprobe (on the search path, else beside the
// given ffmpeg), or with no ffprobe the "Duration:" line of `ffmpeg -i`.
// Absent when it cannot be measured; never throws.
std::optional<double> probe_duration(const std::string& path,
                                     const std::optional<std::string>& ffmpeg = std::nullopt);

// The video rate (kbit/s) that makes a clip of `duration` seconds fit `max_bytes`.
// No lower bound here: long clips give zero or a negative rate.
long long shrink_kbps(long long max_bytes, double duration);

// The lowest video rate a shrink may use. Below it the picture is not worth
// watching (and at zero or less ffmpeg refuses the command), so a clip that
// would need less is refused as too large instead of being re-encoded.
inline constexpr long long MIN_SHRINK_KBPS = 300;

// The arguments after the ffmpeg path for the local trim and for the shrink.
std::vector<std::string> trim_args(const std::string& src, int seconds, const std::string& raw);
std::vector<std::string> shrink_args(const std::string& raw, long long kbps,
                                     const std::string& out);

// Cuts the last `seconds` of `src` into `out` with `ffmpeg` (a stream copy, no re-encode).
// The clip's duration when it worked: what the probe of `out` says, at most `seconds`
// (`seconds` when it cannot be measured). Nothing when the trim failed or left a file of
// 1000 bytes or less; `out` may then hold a part of a clip. Never throws.
std::optional<double> trim_replay(const std::string& ffmpeg, const std::string& src, int seconds,
                                  const std::string& out);

// Re-encodes `raw` into `out` at `kbps` with `ffmpeg`, at the priority low_priority_encoding()
// says, within SHRINK_TIMEOUT. Throws ShrinkError (vextrel.h) when it cannot be started,
// runs past its limit or fails.
void shrink_clip(const std::string& ffmpeg, const std::string& raw, long long kbps,
                 const std::string& out);

// Whether a downloaded file is a complete, readable video: `ffprobe` reads every packet and
// must find a video stream and every frame its index announces. Without ffprobe (or when
// it cannot be started) nothing can be told and the file is taken as it is.
bool readable_video(const std::string& path, const std::optional<std::string>& ffprobe);

}  // namespace vextrel
