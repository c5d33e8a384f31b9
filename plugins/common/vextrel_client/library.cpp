// The clip library: its folders, its names, and the saving of a replay as a raw clip.
#include "vextrel_client/library.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <regex>
#include <system_error>

#include "vextrel_client/ffmpeg.h"
#include "vextrel_client/journal.h"
#include "vextrel_client/paths.h"
#include "vextrel_client/vextrel.h"
#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/local_time.h"
#include "vextrel_platform/path_text.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

bool exists_any(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(utf8_path(path), ec).type() != fs::file_type::not_found;
}

// True when another raw clip of the folder, finished or still being written,
// already has the base name that `candidate` would have ("x-2_raw.mp4" and
// "x_raw-2.mp4" share "x-2").
bool base_taken(const std::string& candidate, const std::string& pending) {
  const fs::path path = utf8_path(candidate);
  const std::string own = path_utf8(path.filename());
  for (const auto& name : raw_names_for_base(clip_base_name(own))) {
    if (name != own && !raw_name_free(path_utf8(path.parent_path() / utf8_path(name)), pending))
      return true;
  }
  return false;
}

// The path with its last four characters (".mp4") replaced by `ending`.
std::string with_ending(const std::string& raw, const char* ending) {
  return raw.substr(0, raw.size() >= 4 ? raw.size() - 4 : 0) + ending;
}

// Copies keeping the modification time and permission bits, replacing `to`.
void copy_keeping_times(const std::string& from_text, const std::string& to_text) {
  const fs::path from = utf8_path(from_text), to = utf8_path(to_text);
  // The old file goes first: GCC 12's library for Windows refuses to copy over any file on
  // the same drive ("file exists"), since without inode numbers it takes the two for one.
  std::error_code gone;
  fs::remove(to, gone);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::status(from).permissions(), fs::perm_options::replace);
  fs::last_write_time(to, fs::last_write_time(from));
}

// Moves the replay to `to`; across file systems it is copied to `temp` first
// and moved into place whole.
void move_file(const std::string& from, const std::string& temp, const std::string& to) {
  std::error_code ec;
  fs::rename(utf8_path(from), utf8_path(to), ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link)
    throw fs::filesystem_error("cannot move the replay", utf8_path(from), utf8_path(to), ec);
  copy_keeping_times(from, temp);
  sync_path(temp);
  fs::rename(utf8_path(temp), utf8_path(to));
  fs::remove(utf8_path(from));
}

std::optional<std::string> as_optional(const std::string& ffmpeg) {
  if (ffmpeg.empty()) return std::nullopt;
  return ffmpeg;
}

}  // namespace

std::string clip_stamp(double when) {
  auto t = static_cast<std::time_t>(std::floor(when));
  const std::tm local = local_time(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
  return buf;
}

std::string raw_clip_name(double when, const std::string& scene) {
  return clip_stamp(when) + "_" + safe_name(scene) + "_raw.mp4";
}

std::string clip_base_name(const std::string& raw) {
  const std::string name = path_utf8(utf8_path(raw).filename());
  // As raw_clip_name builds it: "{stamp}_{scene}_raw.mp4", or "{stamp}_{scene}_raw-{n}.mp4"
  // when claim_raw_name had to number it. Only that ending is taken off (a scene label
  // may itself hold "_raw.mp4"), and the number stays in the base.
  static const std::regex built(R"((.*)_raw(-[0-9]+)?\.mp4)");
  std::smatch m;
  if (std::regex_match(name, m, built)) return m[1].str() + m[2].str();
  return name;  // not a raw clip's name: all of it
}

std::vector<std::string> raw_names_for_base(const std::string& base) {
  std::vector<std::string> names{base + "_raw.mp4"};
  static const std::regex numbered(R"((.*)(-[0-9]+))");
  std::smatch m;
  if (std::regex_match(base, m, numbered))
    names.push_back(m[1].str() + "_raw" + m[2].str() + ".mp4");
  return names;
}

std::string raw_temp_path(const std::string& raw) {
  return with_ending(raw, ".part.mp4");
}

std::string upload_copy_path(const std::string& raw) {
  return with_ending(raw, ".upload.mp4");
}

bool raw_name_free(const std::string& raw, const std::string& pending) {
  const std::string record = path_utf8(utf8_path(pending) / utf8_path(raw).filename()) + ".json";
  return !exists_any(raw) && !exists_any(raw_temp_path(raw)) && !exists_any(record) &&
         !exists_any(record + ".run");
}

bool raw_name_usable(const std::string& raw, const std::string& pending) {
  return raw_name_free(raw, pending) && !base_taken(raw, pending);
}

std::string claim_raw_name(const std::string& raw_folder, const std::string& pending, double when,
                           const std::string& scene,
                           const std::function<bool(const std::string& raw)>& take) {
  const std::string wanted =
      path_utf8(utf8_path(raw_folder) / utf8_path(raw_clip_name(when, scene)));
  for (unsigned n = 1;; ++n) {
    const std::string candidate = numbered_path(wanted, n);
    if (raw_name_usable(candidate, pending) && take(candidate)) return candidate;
  }
}

void check_replay(const std::string& src) {
  std::error_code ec;
  const fs::file_status status = fs::status(utf8_path(src), ec);
  if (ec) throw fs::filesystem_error("cannot read the replay", utf8_path(src), ec);
  if (!fs::is_regular_file(status))
    throw fs::filesystem_error("the replay is not a regular file", utf8_path(src),
                               std::make_error_code(std::errc::invalid_argument));
}

void place_replay(const std::string& src, const std::string& temp, const std::string& raw,
                  bool move) {
  if (move) {
    move_file(src, temp, raw);
  } else {
    copy_keeping_times(src, temp);
    sync_path(temp);
    fs::rename(utf8_path(temp), utf8_path(raw));
  }
}

LibraryDirs Vextrel::dirs() const {
  const fs::path base = utf8_path(root_) / "Vextrel";
  LibraryDirs d{path_utf8(base / "raw"), path_utf8(base / "formatted"),
                path_utf8(base / "pending")};
  fs::create_directories(base / "raw");
  fs::create_directories(base / "formatted");
  fs::create_directories(base / "pending");
  return d;
}

SaveRawResult Vextrel::save_raw(const std::string& src, int seconds, const std::string& scene,
                                const std::optional<std::string>& ffmpeg, std::optional<double> now,
                                bool move) const {
  check_replay(src);
  const LibraryDirs d = dirs();
  // The name is taken by creating its working file exclusively, so that two programs
  // saving clips in the same second never write into one file.
  const std::string raw = claim_raw_name(
      d.raw, d.pending, now ? *now : clock_(), scene, [](const std::string& candidate) {
        const std::error_code ec = create_exclusive(raw_temp_path(candidate));
        if (ec && ec != std::errc::file_exists)
          throw std::system_error(ec, raw_temp_path(candidate));
        return !ec;
      });
  return _fill_raw(src, seconds, ffmpeg, raw, move);
}

SaveRawResult Vextrel::_fill_raw(const std::string& src, int seconds,
                                 const std::optional<std::string>& ffmpeg, const std::string& raw,
                                 bool move) const {
  // The clip is written under its working name and moved into place whole,
  // flushed to the disk: a crash never leaves a file that looks finished.
  const std::string temp = raw_temp_path(raw);
  try {
    const std::string ff = settle_ffmpeg(ffmpeg);
    const std::optional<double> total = probe_duration(src, as_optional(ff));

    if (!ff.empty() && (!total || *total > seconds + 0.5)) {
      if (const std::optional<double> duration = trim_replay(ff, src, seconds, temp)) {
        sync_path(temp);
        fs::rename(utf8_path(temp), utf8_path(raw));
        sync_path(path_utf8(utf8_path(raw).parent_path()), true);
        return {raw, *duration, true};
      }
      log("Vextrel: local trim failed, uploading full buffer (server trims)");
    }

    place_replay(src, temp, raw, move);
    std::error_code ignore;
    fs::remove(utf8_path(temp), ignore);
    sync_path(path_utf8(utf8_path(raw).parent_path()), true);
    return {raw, (total && *total != 0) ? *total : static_cast<double>(seconds), false};
  } catch (...) {
    std::error_code ec;
    fs::remove(utf8_path(temp), ec);
    throw;
  }
}

}  // namespace vextrel
