#include "vextrel_client/ffmpeg.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <regex>
#include <system_error>

#include "vextrel_client/journal.h"
#include "vextrel_client/paths.h"
#include "vextrel_platform/process.h"
#include "vextrel_client/transfer.h"
#include "vextrel_client/unicode.h"
#include "vextrel_client/vextrel.h"
#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/local_time.h"
#include "vextrel_platform/path_text.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

std::atomic<bool> low_priority_children{true};

std::string strip(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A plain decimal number ("12", "12.5", ".5", "1e3"); never "nan", "inf" or hex.
std::optional<double> parse_decimal(const std::string& text) {
  static const std::regex number(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
  if (!std::regex_match(text, number)) return std::nullopt;
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// Runs one FFmpeg child with captured output; nothing when it could not be
// started or was stopped at its limit.
std::optional<ProcessResult> run_tool(const std::vector<std::string>& argv, double timeout) {
  try {
    ProcessResult result = run_light_tool(argv, timeout);
    if (result.timed_out) return std::nullopt;
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The settled ffmpeg path: the given one (even an empty one, meaning none),
// else a search. An empty result means there is no ffmpeg.
std::string settle_ffmpeg(const std::optional<std::string>& ffmpeg) {
  if (ffmpeg) return *ffmpeg;
  return which_ffmpeg().value_or("");
}

std::optional<std::string> as_optional(const std::string& ffmpeg) {
  if (ffmpeg.empty()) return std::nullopt;
  return ffmpeg;
}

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

// Takes a usable raw clip name by creating its working file exclusively, so
// that two programs saving clips in the same second never write into one file.
std::string reserve_raw_name(const std::string& wanted, const std::string& pending) {
  for (unsigned n = 1;; ++n) {
    const std::string candidate = numbered_path(wanted, n);
    if (!raw_name_usable(candidate, pending)) continue;
    const std::error_code ec = create_exclusive(raw_temp_path(candidate));
    if (!ec) return candidate;
    if (ec != std::errc::file_exists) throw std::system_error(ec, raw_temp_path(candidate));
  }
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

}  // namespace

std::optional<std::string> find_ffprobe(const std::optional<std::string>& ffmpeg) {
  if (auto found = which("ffprobe")) return found;
  if (!ffmpeg || ffmpeg->empty()) return std::nullopt;
  fs::path sibling =
      utf8_path(*ffmpeg).parent_path() / (ffmpeg->ends_with(".exe") ? "ffprobe.exe" : "ffprobe");
  std::error_code ec;
  if (fs::exists(sibling, ec)) return path_utf8(sibling);
  return std::nullopt;
}

void set_low_priority_encoding(bool low) {
  low_priority_children.store(low);
}

bool low_priority_encoding() {
  return low_priority_children.load();
}

ProcessResult run_light_tool(const std::vector<std::string>& argv, double timeout) {
  ProcessOptions options;
  options.timeout = timeout;
  options.low_priority = low_priority_encoding();
  return run_light_tool(argv, std::move(options));
}

ProcessResult run_light_tool(const std::vector<std::string>& argv, ProcessOptions options) {
  ProcessResult result = run_process(argv, options);
  if (result.timed_out && options.low_priority) {
    options.low_priority = false;
    result = run_process(argv, options);
  }
  return result;
}

std::optional<std::string> which_ffmpeg() {
  if (auto found = which("ffmpeg")) return found;
  return which("ffmpeg.exe");
}

std::optional<double> probe_duration(const std::string& path,
                                     const std::optional<std::string>& ffmpeg) {
  try {
    if (auto ffprobe = find_ffprobe(ffmpeg)) {
      auto result = run_tool(
          {*ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path},
          PROBE_TIMEOUT);
      if (!result || !valid_utf8(result->out)) return std::nullopt;
      return parse_decimal(strip(result->out));
    }
    if (!ffmpeg || ffmpeg->empty()) return std::nullopt;
    auto result = run_tool({*ffmpeg, "-hide_banner", "-i", path}, PROBE_TIMEOUT);
    if (!result || !valid_utf8(result->err)) return std::nullopt;
    static const std::regex duration(R"(Duration:\s*(\d+):(\d+):([\d.]+))");
    std::smatch m;
    if (!std::regex_search(result->err, m, duration)) return std::nullopt;
    auto hours = parse_decimal(m[1].str());
    auto minutes = parse_decimal(m[2].str());
    auto seconds = parse_decimal(m[3].str());
    if (!hours || !minutes || !seconds) return std::nullopt;
    return *hours * 3600 + *minutes * 60 + *seconds;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string clip_stamp(double when) {
  auto t = static_cast<std::time_t>(std::floor(when));
  const std::tm local = local_time(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
  return buf;
}

std::string raw_temp_path(const std::string& raw) {
  return raw.substr(0, raw.size() >= 4 ? raw.size() - 4 : 0) + ".part.mp4";
}

bool raw_name_free(const std::string& raw, const std::string& pending) {
  const std::string record =
      path_utf8(utf8_path(pending) / utf8_path(raw).filename()) + ".json";
  return !exists_any(raw) && !exists_any(raw_temp_path(raw)) && !exists_any(record) &&
         !exists_any(record + ".run");
}

bool raw_name_usable(const std::string& raw, const std::string& pending) {
  return raw_name_free(raw, pending) && !base_taken(raw, pending);
}

void check_replay(const std::string& src) {
  std::error_code ec;
  const fs::file_status status = fs::status(utf8_path(src), ec);
  if (ec) throw fs::filesystem_error("cannot read the replay", utf8_path(src), ec);
  if (!fs::is_regular_file(status))
    throw fs::filesystem_error("the replay is not a regular file", utf8_path(src),
                               std::make_error_code(std::errc::invalid_argument));
}

std::string upload_copy_path(const std::string& raw) {
  return raw.substr(0, raw.size() >= 4 ? raw.size() - 4 : 0) + ".upload.mp4";
}

long long upload_limit(const Json& account) {
  if (!account.is_object()) return MAX_BYTES_DEFAULT;
  auto limits = account.find("limits");
  if (limits == account.end() || !limits->is_object()) return MAX_BYTES_DEFAULT;
  auto value = limits->find("max_bytes");
  if (value == limits->end() || !value->is_number()) return MAX_BYTES_DEFAULT;
  if (value->is_number_unsigned()) {
    const auto bytes = value->get<std::uint64_t>();
    return bytes > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX
                                                         : static_cast<long long>(bytes);
  }
  if (value->is_number_integer()) return std::max<long long>(value->get<long long>(), 0);
  const double bytes = value->get<double>();
  // 2^63 is exactly representable; everything from there on does not fit.
  if (!(bytes < 9223372036854775808.0)) return bytes > 0 ? LLONG_MAX : 0;
  return std::max<long long>(static_cast<long long>(bytes), 0);
}

long long shrink_kbps(long long max_bytes, double duration) {
  double rate = static_cast<double>(max_bytes) * 8 / 1000 / duration * 0.85;
  return static_cast<long long>(std::trunc(rate)) - 128;
}

std::vector<std::string> trim_args(const std::string& src, int seconds, const std::string& raw) {
  return {"-v",         "error", "-y", "-sseof", "-" + std::to_string(seconds),
          "-i",         src,     "-c", "copy",   "-movflags",
          "+faststart", raw};
}

std::vector<std::string> shrink_args(const std::string& raw, long long kbps,
                                     const std::string& out) {
  return {"-v",
          "error",
          "-y",
          "-i",
          raw,
          "-vf",
          "scale=-2:'min(1080,ih)'",
          "-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-b:v",
          std::to_string(kbps) + "k",
          "-maxrate",
          std::to_string(kbps) + "k",
          "-bufsize",
          std::to_string(2 * kbps) + "k",
          "-c:a",
          "aac",
          "-b:a",
          "128k",
          out};
}

SaveRawResult Vextrel::save_raw(const std::string& src, int seconds, const std::string& scene,
                                const std::optional<std::string>& ffmpeg, std::optional<double> now,
                                bool move) const {
  check_replay(src);
  const LibraryDirs d = dirs();
  const std::string wanted = path_utf8(
      utf8_path(d.raw) /
      utf8_path(clip_stamp(now ? *now : clock_()) + "_" + safe_name(scene) + "_raw.mp4"));
  return _fill_raw(src, seconds, ffmpeg, reserve_raw_name(wanted, d.pending), move);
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
      std::vector<std::string> argv{ff};
      for (auto& arg : trim_args(src, seconds, temp)) argv.push_back(std::move(arg));
      auto result = run_tool(argv, TRIM_TIMEOUT);
      std::error_code ec;
      auto size = fs::file_size(utf8_path(temp), ec);
      if (result && result->exit_code == 0 && !ec && size > 1000) {
        auto trimmed = probe_duration(temp, ff);
        double duration =
            (trimmed && *trimmed != 0) ? std::min<double>(seconds, *trimmed) : seconds;
        sync_path(temp);
        fs::rename(utf8_path(temp), utf8_path(raw));
        sync_path(path_utf8(utf8_path(raw).parent_path()), true);
        return {raw, duration, true};
      }
      log("Vextrel: local trim failed, uploading full buffer (server trims)");
    }

    if (move) {
      move_file(src, temp, raw);
    } else {
      copy_keeping_times(src, temp);
      sync_path(temp);
      fs::rename(utf8_path(temp), utf8_path(raw));
    }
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

std::string Vextrel::shrink_if_needed(const std::string& raw, long long max_bytes,
                                      const std::optional<std::string>& ffmpeg) const {
  if (fs::file_size(utf8_path(raw)) <= static_cast<std::uintmax_t>(std::max<long long>(max_bytes, 0)))
    return raw;
  const std::string ff = settle_ffmpeg(ffmpeg);
  if (ff.empty()) {
    throw ApiError(413, Json{{"error", "clip is over " + std::to_string(max_bytes / 1048576) +
                                           " MB and ffmpeg isn't installed to shrink it"}});
  }
  auto measured = probe_duration(raw, ff);
  double duration = (measured && *measured > 0) ? *measured : 60;
  const long long kbps = shrink_kbps(max_bytes, duration);
  if (kbps < MIN_SHRINK_KBPS) {
    // Refused like a clip the service will not take: retrying cannot help.
    throw ApiError(413, Json{{"error", "clip is over " + std::to_string(max_bytes / 1048576) +
                                           " MB and too large to send even when shrunk"}});
  }
  const std::string out = upload_copy_path(raw);
  std::vector<std::string> argv{ff};
  for (auto& arg : shrink_args(raw, kbps, out)) argv.push_back(std::move(arg));

  ProcessOptions options;
  options.capture_output = false;
  options.low_priority = low_priority_encoding();
  set_run_limits(options, SHRINK_TIMEOUT, SHRINK_LOW_PRIORITY_WALL_TIMEOUT);
  ProcessResult result;
  try {
    result = run_process(argv, options);
  } catch (const std::exception& e) {
    throw ShrinkError(std::string("could not shrink the clip: ") + e.what());
  }
  if (result.cpu_timed_out)
    throw ShrinkError("could not shrink the clip: ffmpeg used more than " +
                      std::to_string(static_cast<int>(SHRINK_TIMEOUT)) + " s of processor time");
  if (result.timed_out)
    throw ShrinkError("could not shrink the clip: ffmpeg ran longer than " +
                      std::to_string(static_cast<long long>(*options.timeout)) + " s");
  if (result.exit_code != 0)
    throw ShrinkError("could not shrink the clip: ffmpeg exited with status " +
                      std::to_string(result.exit_code));
  return out;
}

}  // namespace vextrel
