// What the system's HTTP transport adds to a request's own headers, for tests that check the
// exact header order on the wire.
#pragma once

#include <string>
#include <vector>

namespace vextrel::testing {

// The header names of a request as they reach the server, given the names of its own
// headers in the order it gave them. libcurl (POSIX) puts Host first; WinHTTP (Windows)
// sends them after the request's own, with Connection.
std::vector<std::string> headers_as_sent(std::vector<std::string> own);

}  // namespace vextrel::testing
