// Starting a child with descriptors of the caller's choosing: POSIX only (the local clip
// service and the Linux test support use it). The rest of child-process handling is in
// vextrel_platform/process.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vextrel_platform/process.h"

namespace vextrel {

// Starts argv (looked up with which()) with `in`, `out` and `err` as its standard streams,
// `keep_fd` (when not -1) inherited and every other descriptor closed on exec, and
// `env_overrides` ("NAME=value") added to the environment. The child runs in a process group
// of its own; on Linux the kernel kills it when the thread that started it ends, which
// includes this program dying. Gives its process id; the caller reaps it. Throws
// std::system_error when it cannot be started. Any thread.
pid_t start_process(const std::vector<std::string>& argv, int in, int out, int err,
                    const std::vector<std::string>& env_overrides = {}, int keep_fd = -1);

}  // namespace vextrel
