// A child for the process tests: it carries out its arguments in order.
//   out=TEXT / err=TEXT   write TEXT to standard output / error
//   cat                   copy standard input to standard output up to its end
//   env=NAME              write the variable's value, or "<unset>", to standard output
//   args                  write each further argument followed by "|", then stop
//   sleep=MS              wait MS milliseconds
//   burn=MS               keep one processor busy for MS milliseconds of wall-clock time
//   processors            write usable_processor_count() to standard output
//   exit=N                end now with exit status N
//   pidfile=PATH          write this process's id and a line end into PATH
//   waitfile=PATH         wait (up to a minute) until PATH exists
//   start=DIR ... end-start
//       start the arguments up to "end-start" as a child process of its own, with its output
//       in DIR, wait until that output has something, and leave the child running
//   replace-self          put a copy of this program's file in its place, as a package
//                         upgrade does (written under another name, renamed over it)
//   self                  write executable_path() to standard output
//   background ... end-background
//       run the arguments up to "end-background" with run_process on a thread of its own
//       and go on at once (the run ends with this program)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"
#include "vextrel_platform/process_id.h"
#include "vextrel_platform/processors.h"
#include "vextrel_platform/program.h"
#include "vextrel_platform/system_info.h"

namespace {

using namespace vextrel;

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::vector<std::string> take_until(const std::vector<std::string>& args, size_t& i,
                                    const std::string& end) {
  std::vector<std::string> part;
  while (++i < args.size() && args[i] != end) part.push_back(args[i]);
  return part;
}

}  // namespace

int main(int argc, char** argv) {
  attach_standard_streams();
  const std::vector<std::string> args = program_arguments(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const size_t eq = arg.find('=');
    const std::string action = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (action == "out") {
      write(stdout, value);
    } else if (action == "err") {
      write(stderr, value);
    } else if (action == "cat") {
      char buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;)
        write(stdout, std::string(buf, n));
    } else if (action == "env") {
      write(stdout, environment_value(value).value_or("<unset>"));
    } else if (action == "args") {
      while (++i < args.size()) write(stdout, args[i] + "|");
    } else if (action == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
    } else if (action == "burn") {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(value));
      volatile unsigned long spin = 0;
      while (std::chrono::steady_clock::now() < until)
        for (int n = 0; n < 100000; ++n) spin = spin + 1;
    } else if (action == "processors") {
      write(stdout, std::to_string(usable_processor_count()));
    } else if (action == "exit") {
      return std::stoi(value);
    } else if (action == "pidfile") {
      std::ofstream(utf8_path(value), std::ios::binary) << current_pid() << "\n";
    } else if (action == "waitfile") {
      for (int n = 0; n < 6000 && !std::filesystem::exists(utf8_path(value)); ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (action == "start") {
      const auto dir = utf8_path(value);
      const auto name = "start-" + std::to_string(current_pid());
      ChildProcess child(take_until(args, i, "end-start"), dir / (name + ".out"),
                         dir / (name + ".err"));
      for (int n = 0; n < 6000 && child.read_output().empty() && !child.poll(); ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      child.detach();
    } else if (action == "replace-self") {
      const std::filesystem::path self = executable_path();
      std::filesystem::path fresh = self;
      fresh += ".new";
      std::filesystem::copy_file(self, fresh);
      std::filesystem::rename(fresh, self);
    } else if (action == "self") {
      write(stdout, path_utf8(executable_path()));
    } else if (action == "background") {
      std::thread([command = take_until(args, i, "end-background")] {
        run_process(command);
      }).detach();
    } else {
      write(stderr, "unknown action: " + arg + "\n");
      return 125;
    }
  }
  return 0;
}
