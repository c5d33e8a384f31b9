/*
 * Measures, trims, shrinks and checks video files by running ffmpeg and ffprobe as child
 * processes. Probes, trims and checks go through run_light_tool, which can repeat a timed-out run
 * at normal priority; the shrink calls run_process directly because it has limits of its own. Both
 * read one shared atomic switch for their priority. shrink_if_needed joins the steps: it compares
 * the size, settles the ffmpeg path, measures the duration, derives a bit rate and encodes into a
 * second file. A failed probe or trim gives an empty result, while a failed shrink throws.
 */
#include "vextrel_client/ffmpeg.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <system_error>

#include "vextrel_client/library.h"
#include "vextrel_client/unicode.h"
#include "vextrel_client/vextrel.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

// Read when a child's options are filled in, so a change affects later runs and not one already
// going.
std::atomic<bool> low_priority_children{true};

std::string strip(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A plain decimal number ("12", "12.5", ".5", "1e3"); never "nan", "inf" or hex.
std::optional<double> parse_decimal(const std::string& text) {
  // The pattern demands at least one digit, so text[0] below exists. It also lets through a
  // leading "+", which from_chars does not take and which is therefore skipped.
  static const std::regex number(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
  if (!std::regex_match(text, number)) return std::nullopt;
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // A number that fits the pattern but not a double, such as "1e999", ends here with a range
  // error.
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// Runs one FFmpeg child with captured output; nothing when it could not be
// started or was stopped at its limit.
std::optional<ProcessResult> run_tool(const std::vector<std::string>& argv, double timeout) {
  try {
    ProcessResult result = run_light_tool(argv, timeout);
    // A non-zero exit status is still handed back as a result: trim_replay tests it, and
    // probe_duration needs the output of a run that ends with one.
    if (result.timed_out) return std::nullopt;
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> find_ffprobe(const std::optional<std::string>& ffmpeg) {
  if (auto found = which("ffprobe")) return found;
  if (!ffmpeg || ffmpeg->empty()) return std::nullopt;
  // For "tools/ffmpeg.exe" this is "tools/ffprobe.exe". A bare "ffmpeg" has no parent folder, so
  // the name is looked up in the current one.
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
  return run_light_tool(argv, options);
}

ProcessResult run_light_tool(const std::vector<std::string>& argv, ProcessOptions options) {
  ProcessResult result = run_process(argv, options);
  // The second run gets the full timeout again, so a caller passing 30 s may wait about 60 s. A
  // run that began at normal priority is not repeated.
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
      // Once an ffprobe is found its answer is final: a failure or an output of "N/A" gives
      // nothing, without a try through ffmpeg.
      if (!result || !valid_utf8(result->out)) return std::nullopt;
      return parse_decimal(strip(result->out));
    }
    if (!ffmpeg || ffmpeg->empty()) return std::nullopt;
    // With no output file named, ffmpeg prints the input's details to its error stream and exits
    // with an error, so the exit status says nothing here.
    auto result = run_tool({*ffmpeg, "-hide_banner", "-i", path}, PROBE_TIMEOUT);
    if (!result || !valid_utf8(result->err)) return std::nullopt;
    static const std::regex duration(R"(Duration:\s*(\d+):(\d+):([\d.]+))");
    std::smatch m;
    if (!std::regex_search(result->err, m, duration)) return std::nullopt;
    auto hours = parse_decimal(m[1].str());
    auto minutes = parse_decimal(m[2].str());
    auto seconds = parse_decimal(m[3].str());
    if (!hours || !minutes || !seconds) return std::nullopt;
    // "00:01:30.50" gives 0 * 3600 + 1 * 60 + 30.5 = 90.5 seconds.
    return *hours * 3600 + *minutes * 60 + *seconds;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

long long shrink_kbps(long long max_bytes, double duration) {
  // The factor 0.85 keeps 15% of the size spare, and the 128 taken off below is the audio rate set
  // in shrink_args, so the two must change together. For 100,000,000 bytes and 60 s the rate is
  // 11333.3, which leaves 11205 for the video. The duration must not be 0; shrink_if_needed sees
  // to that.
  double rate = static_cast<double>(max_bytes) * 8 / 1000 / duration * 0.85;
  return static_cast<long long>(std::trunc(rate)) - 128;
}

std::vector<std::string> trim_args(const std::string& src, int seconds, const std::string& raw) {
  // "-sseof" counts back from the end of the input and applies to the file after it, so it has to
  // stand before "-i". A stream copy can't cut between key frames at will, so the result may run
  // longer than asked.
  return {"-v",         "error", "-y", "-sseof", "-" + std::to_string(seconds),
          "-i",         src,     "-c", "copy",   "-movflags",
          "+faststart", raw};
}

std::vector<std::string> shrink_args(const std::string& raw, long long kbps,
                                     const std::string& out) {
  // The height is capped at 1080 and a smaller picture is not enlarged; -2 lets ffmpeg choose an
  // even width that keeps the aspect ratio. The single quotes are for ffmpeg's filter parser,
  // which would otherwise take the comma as the start of another filter.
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

std::string settle_ffmpeg(const std::optional<std::string>& ffmpeg) {
  if (ffmpeg) return *ffmpeg;
  return which_ffmpeg().value_or("");
}

std::optional<double> trim_replay(const std::string& ffmpeg, const std::string& src, int seconds,
                                  const std::string& out) {
  std::vector<std::string> argv{ffmpeg};
  for (auto& arg : trim_args(src, seconds, out)) argv.push_back(std::move(arg));
  auto result = run_tool(argv, TRIM_TIMEOUT);
  std::error_code ec;
  // The error code form keeps a missing output file from throwing; it makes the trim count as
  // failed.
  auto size = fs::file_size(utf8_path(out), ec);
  if (!result || result->exit_code != 0 || ec || size <= 1000) return std::nullopt;
  auto trimmed = probe_duration(out, ffmpeg);
  // With 30 seconds asked for, a probed 31.2 is reported as 30, and a replay of only 12 seconds as
  // 12.
  return (trimmed && *trimmed != 0) ? std::min<double>(seconds, *trimmed) : seconds;
}

void shrink_clip(const std::string& ffmpeg, const std::string& raw, long long kbps,
                 const std::string& out) {
  std::vector<std::string> argv{ffmpeg};
  for (auto& arg : shrink_args(raw, kbps, out)) argv.push_back(std::move(arg));

  ProcessOptions options;
  options.capture_output = false;
  options.low_priority = low_priority_encoding();
  // Must follow the choice of priority, which decides whether SHRINK_TIMEOUT counts processor time
  // or wall-clock time.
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
}

bool readable_video(const std::string& path, const std::optional<std::string>& ffprobe) {
  if (!ffprobe) return true;
  ProcessResult result;
  try {
    result = run_light_tool({*ffprobe, "-v", "error", "-count_packets", "-show_entries",
                             "stream=codec_type,nb_frames,nb_read_packets", "-of", "csv=p=0", path},
                            PROBE_TIMEOUT);
  } catch (const std::exception&) {
    return true;  // ffprobe could not be started: nothing can be told
  }
  // Unlike an ffprobe that can't be started, one that starts and then fails or times out counts
  // against the file.
  if (result.timed_out || result.exit_code != 0) return false;
  bool video = false;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
    // Each line holds the stream's type, its announced frames and the packets read, in that order;
    // shorter lines are passed over.
    if (fields.size() < 3) continue;
    if (fields[0] == "video") video = true;
    // A file cut short holds fewer packets than its index announces.
    char* end = nullptr;
    long long announced = std::strtoll(fields[1].c_str(), &end, 10);
    if (end == fields[1].c_str() || *end != '\0') continue;  // "N/A": no index to hold it to
    long long read = std::strtoll(fields[2].c_str(), nullptr, 10);
    // This holds for audio streams as well as video: "video,1800,1750" fails the file, while
    // "video,N/A,1750" is not compared.
    if (read < announced) return false;
  }
  return video;
}

std::string Vextrel::shrink_if_needed(const std::string& raw, long long max_bytes,
                                      const std::optional<std::string>& ffmpeg) const {
  // A negative limit is raised to 0 first, since the cast to an unsigned type would turn it into a
  // huge one. This form of file_size throws when the file can't be read.
  if (fs::file_size(utf8_path(raw)) <= static_cast<std::uintmax_t>(std::max<long long>(max_bytes, 0)))
    return raw;
  const std::string ff = settle_ffmpeg(ffmpeg);
  if (ff.empty()) {
    throw ApiError(413, Json{{"error", "clip is over " + std::to_string(max_bytes / 1048576) +
                                           " MB and ffmpeg isn't installed to shrink it"}});
  }
  auto measured = probe_duration(raw, ff);
  // An unmeasured or zero duration is taken as 60 s, which also keeps shrink_kbps from dividing by
  // zero.
  double duration = (measured && *measured > 0) ? *measured : 60;
  const long long kbps = shrink_kbps(max_bytes, duration);
  // A limit of 100,000,000 bytes and a clip of 2000 s give 340 - 128 = 212 kbit/s, so that clip is
  // refused before any encoding starts.
  if (kbps < MIN_SHRINK_KBPS) {
    // Refused like a clip the service will not take: retrying cannot help.
    throw ApiError(413, Json{{"error", "clip is over " + std::to_string(max_bytes / 1048576) +
                                           " MB and too large to send even when shrunk"}});
  }
  const std::string out = upload_copy_path(raw);
  shrink_clip(ff, raw, kbps, out);
  return out;
}

}  // namespace vextrel
