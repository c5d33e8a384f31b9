/*
 * Walks /proc for processes whose comm reads "obs" in any letter case, and gathers the pid, HOME,
 * XDG_CONFIG_HOME and the absolute targets of the open descriptors of each. A process may end or
 * deny access while it is being read: the readers then leave out what they could not get, and the
 * process is still reported with the rest.
 */
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "vextrel_platform/obs_process.h"

namespace vextrel {

namespace fs = std::filesystem;

namespace {

// Plain digits only, which keeps entries such as "self" out and lets the later std::stol run
// without meeting a sign or a letter.
bool is_number(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads to the end of the stream instead of asking for the size first, because files under /proc
// report a size of 0.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

bool named_obs(const fs::path& proc_dir) {
  std::optional<std::string> comm = read_whole(proc_dir / "comm");
  if (!comm) return false;
  // The kernel ends comm with a newline: "OBS\n" becomes "OBS", passes the length test and is
  // lowered to "obs".
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  if (comm->size() != 3) return false;
  std::string lower;
  for (char c : *comm) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "obs";
}

void read_environment(const fs::path& proc_dir, ObsProcessHints& hints) {
  std::optional<std::string> environ_text = read_whole(proc_dir / "environ");
  if (!environ_text) return;
  std::string_view rest = *environ_text;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    // Without a closing NUL the last entry runs to the end of the text, and the emptied rest ends
    // the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    // Split at the first '=' only, so a value that contains '=' stays whole.
    std::string value(entry.substr(eq + 1));
    if (name == "XDG_CONFIG_HOME")
      hints.xdg_config_home = std::move(value);
    else if (name == "HOME")
      hints.home = std::move(value);
  }
}

void read_open_files(const fs::path& proc_dir, ObsProcessHints& hints) {
  std::error_code ec;
  for (fs::directory_iterator it(proc_dir / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so that a descriptor closed since the listing is skipped and does not
    // end the loop.
    std::error_code link_ec;
    fs::path target = fs::read_symlink(it->path(), link_ec);
    // Pipes, sockets and the like read as "pipe:[…]"; only paths are kept.
    if (link_ec || !target.is_absolute()) continue;
    hints.open_files.push_back(target.string());
  }
}

}  // namespace

std::vector<ObsProcessHints> obs_process_hints() {
  std::vector<ObsProcessHints> found;
  try {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!is_number(name) || !named_obs(it->path())) continue;
      ObsProcessHints hints;
      hints.pid = std::stol(name);
      read_environment(it->path(), hints);
      read_open_files(it->path(), hints);
      found.push_back(std::move(hints));
    }
  } catch (...) {
    // Whatever was found so far is the answer.
  }
  return found;
}

}  // namespace vextrel
