// The program's own start: its arguments and its standard streams.
#pragma once

#include <string>
#include <vector>

namespace vextrel {

// The command-line arguments after the program name, as UTF-8 text. On Windows they are read
// from the wide command line (GetCommandLineW), since `argv` arrives in the ANSI code page
// there; elsewhere `argv` is taken as it is.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes the standard streams safe for one-line JSON events.
//   POSIX: a standard output that the parent closed is pointed at /dev/null, so that event
//     writes cannot land in some other file that later takes descriptor 1; SIGPIPE is
//     ignored, so that a reader that went away cannot kill a clip job half-way.
//   Windows: a windowed (GUI-subsystem) program gets no console, but a parent that runs it
//     with redirected handles (the OBS plugin's pipe or file) hands them down; the C
//     library's stdout and stderr are bound to those inherited handles, in binary mode.
void attach_standard_streams();

}  // namespace vextrel
