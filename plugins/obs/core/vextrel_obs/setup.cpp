/*
 * Finds the Vextrel program, loads and saves the plugin's settings, and builds the argument lists
 * for its commands. Settings are read leniently, so a missing or damaged file gives defaults,
 * while a failed save throws. The clip length passes through clamp_length() on loading, on saving
 * and again when a clip command is built, so a value from any of these paths is brought to an
 * accepted length.
 */
#include "vextrel_obs/setup.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::obs {

namespace fs = std::filesystem;

// Earlier folders win: the plugin's own, then the prefix's "bin", then the search path in its
// order. `tried` ends with the folder of the hit, or holds every candidate when there is none.
ProgramSearch find_program(const fs::path& module_dir, const fs::path& prefix,
                           const std::string& path_env) {
  ProgramSearch search;
  std::vector<fs::path> dirs;
  if (!module_dir.empty()) dirs.push_back(module_dir);
  if (!prefix.empty()) dirs.push_back(prefix / "bin");
  for (const auto& dir : search_path_folders(path_env)) dirs.push_back(utf8_path(dir));
  for (const auto& dir : dirs) {
    search.tried.push_back(dir);
    if (is_executable(dir / PROGRAM_NAME)) {
      search.found = dir / PROGRAM_NAME;
      break;
    }
  }
  return search;
}

// Replaces %NAME% by its value and %% by a single percent sign. An unclosed reference, or a name
// that is unset or empty, fails the whole text, so no half-expanded path comes out. Inserted
// values are not expanded again.
std::optional<std::string> expand_environment_references(
    const std::string& text,
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const std::size_t end = text.find('%', i + 1);
    if (end == std::string::npos) return std::nullopt;
    if (end == i + 1) {
      out += '%';
    } else {
      auto value = env(std::string_view(text).substr(i + 1, end - i - 1));
      if (!value || value->empty()) return std::nullopt;
      out += *value;
    }
    // Jumps to the closing sign, and ++i then steps past it. In "%HOME%/x" the end is 5, so
    // reading goes on at the slash, index 6.
    i = end;
  }
  return out;
}

std::string not_found_text(const ProgramSearch& search) {
  std::string text = "The Vextrel program was not found. Install Vextrel Desktop, or put " +
                     PROGRAM_NAME + " next to the plugin. Looked in: ";
  for (std::size_t i = 0; i < search.tried.size(); ++i)
    text += (i ? ", " : "") + path_utf8(search.tried[i]);
  return text + ".";
}

int clamp_length(int seconds) { return nearest_clip_length(seconds); }

PluginSettings load_settings(const fs::path& file) {
  PluginSettings settings;
  std::ifstream in(file, std::ios::binary);
  if (!in) return settings;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse gives a discarded value, which is no object either, so this covers
  // both cases.
  if (!value.is_object()) return settings;
  // A missing key or one of another type leaves that field's default, without affecting the other
  // fields.
  auto text_of = [&](const char* key, std::string& out) {
    if (value.contains(key) && value[key].is_string()) out = value[key].get<std::string>();
  };
  if (value.contains("seconds") && value["seconds"].is_number())
    // Clamped before the conversion: a huge or odd number is no int.
    settings.seconds =
        clamp_length(static_cast<int>(std::clamp(value["seconds"].get<double>(), 0.0, 1000.0)));
  text_of("layout", settings.layout);
  text_of("style", settings.style);
  text_of("font", settings.font);
  text_of("save_dir", settings.save_dir);
  text_of("facecam_source", settings.facecam_source);
  return settings;
}

void save_settings(const fs::path& file, const PluginSettings& settings) {
  nlohmann::ordered_json value = {{"seconds", clamp_length(settings.seconds)},
                                  {"layout", settings.layout},
                                  {"style", settings.style},
                                  {"font", settings.font},
                                  {"save_dir", settings.save_dir},
                                  {"facecam_source", settings.facecam_source}};
  // The error is not checked here: if the folder is still missing, the write below fails and
  // throws.
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // A DurableWriteError is a std::system_error.
  write_file_durably(path_utf8(file), value.dump(2) + "\n");
}

// Each argument is its own list element, so spaces in a path or scene name need no quoting. Empty
// settings leave their flag out, as does a facecam rectangle that is not valid.
std::vector<std::string> process_command(const fs::path& program, const PluginSettings& settings,
                                         const std::string& replay, const std::string& scene,
                                         const std::optional<FacecamRect>& facecam) {
  std::vector<std::string> argv = {path_utf8(program), "--process", replay, "--seconds",
                                   std::to_string(clamp_length(settings.seconds))};
  // "--scene=NAME": a value that begins with a dash (a scene named "--link")
  // stays a value.
  auto add = [&](const char* flag, const std::string& value) {
    if (!value.empty()) argv.push_back(std::string(flag) + "=" + value);
  };
  add("--layout", settings.layout);
  add("--style", settings.style);
  add("--font", settings.font);
  add("--scene", scene);
  add("--save-dir", settings.save_dir);
  if (facecam && valid_facecam(*facecam)) add("--facecam", facecam_text(*facecam));
  return argv;
}

std::vector<std::string> query_command(const fs::path& program, const char* flag,
                                       const PluginSettings& settings) {
  std::vector<std::string> argv = {path_utf8(program), flag};
  if (!settings.save_dir.empty()) argv.push_back("--save-dir=" + settings.save_dir);
  return argv;
}

}  // namespace vextrel::obs
