// The name of this computer.
#pragma once

#include <string>

namespace vextrel {

// The computer's host name as UTF-8 text (POSIX gethostname; on Windows the DNS host name
// from GetComputerNameExW), e.g. to name a linked device. Empty when the system gives
// none; never throws. Any thread.
std::string host_name();

}  // namespace vextrel
