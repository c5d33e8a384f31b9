// Small naming and formatting rules shared by the upload, the download and the clip job.
#pragma once

#include <string>

#include "vextrel_client/json_out.h"

namespace vextrel {

// The X-Clip-Duration value: one digit after the point, nearest tenth (59.96 -> "60.0").
std::string format_duration(double seconds);

// A clip id as text, whatever JSON type the service gave it.
std::string clip_id_text(const Json& clip_id);

// The raw clip's file name with every "_raw.mp4" removed: the base of its
// formatted files and of its sidecar record.
std::string clip_base_name(const std::string& raw);

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, size_t n);

}  // namespace vextrel
