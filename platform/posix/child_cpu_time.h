// The processor time a child has used (see ProcessOptions::cpu_timeout). Internal to the
// POSIX process code; each system has its own implementation (linux/, macos/).
#pragma once

#include <sys/types.h>

#include <optional>

namespace vextrel {

// Seconds of user and system time of all the threads of child `pid`; nothing when it cannot
// be read (the child is gone).
std::optional<double> child_cpu_seconds(pid_t pid) noexcept;

}  // namespace vextrel
