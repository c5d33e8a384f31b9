// The clip service's side of the client: the rules for what is sent to it and read from its
// answers. The exchanges themselves are Vextrel's (vextrel.h): `_req` and `me`, the device
// linking (linking.h), `upload`, `wait`, `download` and `fetch_file`.
#pragma once

#include <string>
#include <string_view>

#include "vextrel_client/json_out.h"

namespace vextrel {

// The X-Clip-Duration value: one digit after the point, nearest tenth (59.96 -> "60.0").
std::string format_duration(double seconds);

// A clip id as text, whatever JSON type the service gave it.
std::string clip_id_text(const Json& clip_id);

// The upload size limit of an AccountInfo: limits.max_bytes as a whole number of
// bytes, MAX_BYTES_DEFAULT when it is absent or not a number. Values too large
// for the type (an "unlimited" account sends 1e20) become the largest one, so
// such a limit never asks for a shrink; a negative one counts as zero.
long long upload_limit(const Json& account);

// Whether an AccountInfo's "layouts" offers `layout`: an entry that is that text, or an
// object whose "id", "name" or "value" (the first of them that is a text) is.
bool offers_layout(const Json& account, std::string_view layout);

}  // namespace vextrel
