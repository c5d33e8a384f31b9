// The service's runner for FFmpeg's tools. Unlike a plain child process, a
// tool started here never outlives the service: on Linux the kernel kills it
// (SIGKILL) when the service's thread that started it ends, which includes
// the service being killed. It may also be handed one open descriptor (the
// clip's encode lock), which it then holds for as long as it runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vextrel_client/process.h"

namespace vextrel::service {

struct ToolOptions {
  std::optional<double> timeout;  // seconds; the tool (its whole group) is killed after it
  int keep_fd = -1;               // a descriptor the tool inherits (kept open while it runs)
};

// Runs argv (argv[0] looked up on PATH when it has no "/") with its output
// captured, in a process group of its own. Throws std::system_error when the
// program cannot be started at all.
ProcessResult run_tool(const std::vector<std::string>& argv, const ToolOptions& options = {});

}  // namespace vextrel::service
