// Small naming and formatting rules shared by the upload, the download and the clip job.
#pragma once

#include <string>
#include <vector>

#include "vextrel_client/json_out.h"

namespace vextrel {

// The X-Clip-Duration value: one digit after the point, nearest tenth (59.96 -> "60.0").
std::string format_duration(double seconds);

// A clip id as text, whatever JSON type the service gave it.
std::string clip_id_text(const Json& clip_id);

// The base of a raw clip's formatted files and of its sidecar record, taken
// from its file name as save_raw builds it: "{stamp}_{scene}_raw.mp4" gives
// "{stamp}_{scene}", and "{stamp}_{scene}_raw-{n}.mp4" gives "{stamp}_{scene}-{n}".
// Any other name is its own base, extension included.
std::string clip_base_name(const std::string& raw);

// The raw clip file names whose base is `base` (one or two).
std::vector<std::string> raw_names_for_base(const std::string& base);

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, size_t n);

}  // namespace vextrel
