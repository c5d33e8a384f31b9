// HTTP for the client: the transport itself lives in the platform layer
// (vextrel_platform/http_transport.h); this adds the text helpers around it.
#pragma once

#include <string>

#include "vextrel_platform/http_transport.h"

namespace vextrel {

// Form encoding for query strings: unreserved characters stay, a space becomes
// "+", everything else is percent-encoded from its UTF-8 bytes.
std::string form_encode(const std::string& text);

}  // namespace vextrel
