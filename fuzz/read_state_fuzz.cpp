// read_state and enable_websocket on arbitrary config.json, user.ini and
// global.ini contents in a scratch folder. Besides memory errors it checks that
// a write never leaves a temporary file behind and that the server reads as on
// afterwards when nothing needed writing or config.json was written. (After an
// INI-only write a later duplicate ServerEnabled line still has the last word.)
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vextrel_desktop/obs_websocket_config.h"

using namespace vextrel::desktop;
namespace fs = std::filesystem;

namespace {

// A folder of its own under TMPDIR; scripts/fuzz points TMPDIR at a memory-backed
// folder that it removes afterwards.
const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "read-state-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) abort();
    return fs::path(pattern);
  }();
  return dir;
}

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

// Input: one flag byte (which files and folders exist), then the three contents
// separated by NUL bytes: config.json, user.ini, global.ini.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> parts(3);
  for (size_t i = 0, start = 0; i < 3 && start <= rest.size(); ++i) {
    size_t nul = rest.find('\0', start);
    parts[i] = rest.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
    start = nul == std::string::npos ? rest.size() + 1 : nul + 1;
  }

  const fs::path& dir = scratch();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  const fs::path json = dir / "plugin_config" / "obs-websocket" / "config.json";
  if (flags & 1) put(json, parts[0]);
  if (flags & 2) put(dir / "user.ini", parts[1]);
  if (flags & 4) put(dir / "global.ini", parts[2]);
  if (flags & 8) fs::create_directories(dir / "plugin_config");

  try {
    (void)read_state(dir);
  } catch (const std::runtime_error&) {
    // a ServerPort that is no whole number
  }
  try {
    EnableResult r = enable_websocket(dir);
    if (r.changed && r.files.empty()) abort();
    bool json_written = !r.files.empty() && r.files.front() == json;
    if (!r.changed || json_written) {
      auto state = read_state(dir);
      if (!state || !state->enabled || state->password != r.password && state->auth) abort();
    }
  } catch (const std::runtime_error&) {
    // a ServerPort that is no whole number, a config.json that is no object
  } catch (const std::invalid_argument&) {
    // a stored password with a line break
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
    if (entry.path().extension() == ".tmp") abort();
  return 0;
}
