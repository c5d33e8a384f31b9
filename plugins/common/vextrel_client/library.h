// The clip library on disk: its folders' rules, the stamps of its clips, and every name a
// raw clip and its working files go by. Each name is built here and nowhere else.
//
//   raw clip            "{stamp}_{scene}_raw.mp4", numbered "{stamp}_{scene}_raw-{n}.mp4"
//   while written       the same with ".part.mp4" for ".mp4"
//   upload copy         the same with ".upload.mp4" for ".mp4" (a shrunk copy)
//   formatted files     "{base}_vertical_…" and the sidecar "{base}.json", where the base is
//                       "{stamp}_{scene}" or "{stamp}_{scene}-{n}"
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vextrel {

// "%Y-%m-%d_%H-%M-%S" of a wall-clock time (seconds since the epoch), local time.
std::string clip_stamp(double when);

// The file name of the raw clip of a replay saved at `when` (seconds since the epoch) for
// the label `scene`, before any numbering: "{stamp}_{safe_name(scene)}_raw.mp4".
std::string raw_clip_name(double when, const std::string& scene);

// The base of a raw clip's formatted files and of its sidecar record, taken
// from its file name as raw_clip_name builds it: "{stamp}_{scene}_raw.mp4" gives
// "{stamp}_{scene}", and "{stamp}_{scene}_raw-{n}.mp4" gives "{stamp}_{scene}-{n}".
// Any other name is its own base, extension included.
std::string clip_base_name(const std::string& raw);

// The raw clip file names whose base is `base` (one or two).
std::vector<std::string> raw_names_for_base(const std::string& base);

// The name a raw clip is written under until it is complete: its path with
// ".mp4" replaced by ".part.mp4".
std::string raw_temp_path(const std::string& raw);

// The raw clip's path with ".mp4" replaced by ".upload.mp4".
std::string upload_copy_path(const std::string& raw);

// A raw clip name is free when neither the clip, its working file, nor a
// pending record or job entry of that name exists.
bool raw_name_free(const std::string& raw, const std::string& pending);
// A free raw clip name whose base no other raw clip of its folder has ("x-2_raw.mp4" and
// "x_raw-2.mp4" share "x-2"), so that every raw clip gets formatted files and a sidecar of
// its own.
bool raw_name_usable(const std::string& raw, const std::string& pending);

// The path of a new raw clip in `raw_folder` for a replay saved at `when` for `scene`: the
// first usable name (raw_clip_name, then its numbered variants "-2", "-3", …) that `take`
// accepts. `take` makes the name this caller's (it gives false when another program got it
// first) and may throw, which ends the search.
std::string claim_raw_name(const std::string& raw_folder, const std::string& pending, double when,
                           const std::string& scene,
                           const std::function<bool(const std::string& raw)>& take);

// Throws std::filesystem_error unless `src` is a regular file that can be looked at: a FIFO
// or a device would hold up the probe and the copy until some writer came along.
void check_replay(const std::string& src);

// Puts the replay `src` in place at `raw` whole, through the working name `temp`: a copy
// keeping its modification time and permission bits, or with `move` the file itself (copied
// to `temp` first and moved into place when it lies on another file system). A copy is
// flushed to the disk before it gets its name. Throws std::filesystem_error or
// std::system_error.
void place_replay(const std::string& src, const std::string& temp, const std::string& raw,
                  bool move);

}  // namespace vextrel
