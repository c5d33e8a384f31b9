// Clip preparation with the FFmpeg command-line tools, run as child processes.
//
// Everything works without FFmpeg: durations come out absent, replays are
// copied whole, and only a clip over the upload limit cannot be handled.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
// download checks here and in transfer.h) run at the lowest CPU and I/O priority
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

// A video's duration in seconds: ffprobe (on the search path, else beside the
// given ffmpeg), or with no ffprobe the "Duration:" line of `ffmpeg -i`.
// Absent when it cannot be measured; never throws.
std::optional<double> probe_duration(const std::string& path,
                                     const std::optional<std::string>& ffmpeg = std::nullopt);

// "%Y-%m-%d_%H-%M-%S" of a wall-clock time (seconds since the epoch), local time.
std::string clip_stamp(double when);

// The name a raw clip is written under until it is complete: its path with
// ".mp4" replaced by ".part.mp4".
std::string raw_temp_path(const std::string& raw);

// A raw clip name is free when neither the clip, its working file, nor a
// pending record or job entry of that name exists.
bool raw_name_free(const std::string& raw, const std::string& pending);
// A free raw clip name whose base no other raw clip of its folder has ("x-2_raw.mp4" and
// "x_raw-2.mp4" share "x-2"), so that every raw clip gets formatted files and a sidecar of
// its own.
bool raw_name_usable(const std::string& raw, const std::string& pending);

// Throws std::filesystem_error unless `src` is a regular file that can be looked at: a FIFO
// or a device would hold up the probe and the copy until some writer came along.
void check_replay(const std::string& src);

// The raw clip's path with ".mp4" replaced by ".upload.mp4".
std::string upload_copy_path(const std::string& raw);

// The video rate (kbit/s) that makes a clip of `duration` seconds fit `max_bytes`.
// No lower bound here: long clips give zero or a negative rate.
long long shrink_kbps(long long max_bytes, double duration);

// The lowest video rate a shrink may use. Below it the picture is not worth
// watching (and at zero or less ffmpeg refuses the command), so a clip that
// would need less is refused as too large instead of being re-encoded.
inline constexpr long long MIN_SHRINK_KBPS = 300;

// The upload size limit of an AccountInfo: limits.max_bytes as a whole number of
// bytes, MAX_BYTES_DEFAULT when it is absent or not a number. Values too large
// for the type (an "unlimited" account sends 1e20) become the largest one, so
// such a limit never asks for a shrink; a negative one counts as zero.
long long upload_limit(const nlohmann::ordered_json& account);

// The arguments after the ffmpeg path for the local trim and for the shrink.
std::vector<std::string> trim_args(const std::string& src, int seconds, const std::string& raw);
std::vector<std::string> shrink_args(const std::string& raw, long long kbps,
                                     const std::string& out);

}  // namespace vextrel
