// Small network probes.
#pragma once

#include <chrono>
#include <string>

namespace vextrel {

// True when a TCP connection to `host` (a name or a numeric address; every address it
// resolves to is tried in turn) on `port` completes within `timeout` per address. The probe
// connection is closed at once, without sending anything. False for a port outside 1-65535,
// a name that does not resolve, a refused or timed-out connection; never throws. Any thread.
bool tcp_port_open(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace vextrel
