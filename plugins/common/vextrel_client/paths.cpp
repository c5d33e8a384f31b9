/*
 * Finds the per-user folders and builds file names, with UTF-8 strings at the interface and the
 * standard path type inside. unique tries the names numbered_path yields until it meets a free
 * one; it creates nothing, so the name is free only as of that look.
 */
#include "vextrel_client/paths.h"

#include <filesystem>
#include <system_error>

#include "vextrel_client/unicode.h"
#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

bool exists_any(const fs::path& p) {
  std::error_code ec;
  // Links are not followed, so a link whose target is gone still counts as taking the name.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::string home_dir() {
  return user_home_dir().value_or(".");
}

std::string config_dir() {
  const fs::path dir = utf8_path(config_base_dir()) / "Vextrel";
  fs::create_directories(dir);
  return path_utf8(dir);
}

std::string safe_name(const std::string& text) {
  std::u32string out;
  bool in_run = false;
  for (char32_t cp : decode_utf8(text)) {
    if (is_letter_or_number(cp) || cp == U'_' || cp == U'.' || cp == U'-') {
      out.push_back(cp);
      in_run = false;
    } else if (!in_run) {
      out.push_back(U'_');
      in_run = true;
    }
  }
  size_t first = out.find_first_not_of(U'_');
  if (first == std::u32string::npos) return "clip";
  size_t last = out.find_last_not_of(U'_');
  // The cut comes after the trim, so a long name can still end in "_". It counts code points
  // before encoding, so no UTF-8 sequence is split.
  out = out.substr(first, last - first + 1).substr(0, 40);
  return encode_utf8(out);
}

std::string numbered_path(const std::string& path, unsigned n) {
  if (n <= 1) return path;
  const fs::path p = utf8_path(path);
  std::string name = path_utf8(p.filename());
  // Leading dots do not start an extension: ".env" becomes ".env-2", while "a.tar.gz" becomes
  // "a.tar-2.gz".
  size_t lead = name.find_first_not_of('.');
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  if (lead != std::string::npos && dot != std::string::npos && dot > lead) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return path_utf8(p.parent_path() / utf8_path(stem + "-" + std::to_string(n) + ext));
}

std::string unique(const std::string& path) {
  for (unsigned n = 1;; ++n) {
    std::string candidate = numbered_path(path, n);
    if (!exists_any(utf8_path(candidate))) return candidate;
  }
}

std::string read_small_file(const std::string& path, std::size_t max_bytes) {
  return read_whole_file(path, max_bytes);
}

}  // namespace vextrel
