// Lowering a child's priority between fork and exec (see ProcessOptions::low_priority).
// Internal to the POSIX process code; each system has its own implementation (linux/,
// macos/).
#pragma once

namespace vextrel {

// Lowers the calling process's CPU and I/O priority as far as the system allows an
// unprivileged process to, ignoring whatever it refuses. Only direct system calls: safe in
// the child of a fork of a threaded program, before exec.
void lower_child_priority() noexcept;

}  // namespace vextrel
