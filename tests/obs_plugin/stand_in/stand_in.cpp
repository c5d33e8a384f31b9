// A stand-in Vextrel for the OBS plugin's tests: a real program, so that the plugin starts,
// watches and ends it as it does the real one on every system.
//
// Its folder holds "scripts"; every run appends its arguments as one line to scripts/calls.
// For the command "--<flag>" it then takes the steps of scripts/<flag>.steps (if any), one a
// line:
//   say <text>     writes the text and a line end to standard output
//   pid <name>     writes this process's id into scripts/<name>
//   sleep <ms>     waits that long
//   touch <name>   writes "done" into scripts/<name>
// then writes scripts/<flag>.jsonl (if any) to standard output as it is, and exits with the
// number in scripts/<flag>.rc (0 without one).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "vextrel_platform/program.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process_id.h"
#include "vextrel_platform/system_info.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const fs::path& path, const std::string& text, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  // Windowed on Windows, as the real program is: its output goes to the handles it inherits.
  vextrel::attach_standard_streams();
  const fs::path scripts = vextrel::executable_path().parent_path() / "scripts";
  std::string call;
  for (int i = 1; i < argc; ++i) call += (i > 1 ? " " : "") + std::string(argv[i]);
  write_all(scripts / "calls", call + "\n", true);

  std::string flag = argc > 1 ? argv[1] : "";
  if (flag.rfind("--", 0) == 0) flag = flag.substr(2);

  std::istringstream steps(read_all(scripts / (flag + ".steps")));
  for (std::string line; std::getline(steps, line);) {
    const auto space = line.find(' ');
    const std::string step = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (step == "say") {
      std::cout << arg << std::endl;
    } else if (step == "pid") {
      write_all(scripts / vextrel::utf8_path(arg), std::to_string(vextrel::current_pid()));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(arg)));
    } else if (step == "touch") {
      write_all(scripts / vextrel::utf8_path(arg), "done\n");
    } else if (!step.empty()) {
      std::cerr << "unknown step: " << line << std::endl;
      return 125;
    }
  }
  std::cout << read_all(scripts / (flag + ".jsonl")) << std::flush;
  const std::string rc = read_all(scripts / (flag + ".rc"));
  return rc.empty() ? 0 : std::stoi(rc);
}
