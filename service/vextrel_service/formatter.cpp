#include "vextrel_service/formatter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "vextrel_client/ffmpeg.h"
#include "vextrel_client/json_out.h"
#include "vextrel_client/unicode.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"
#include "vextrel_platform/processors.h"
#include "vextrel_service/part_commands.h"

namespace vextrel::service {
namespace {

constexpr double MIN_RUN_SECONDS = 2;

// "30/1" or "30000/1001" as frames a second; nothing for "0/0" and the like.
std::optional<double> rate(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  try {
    const double num = std::stod(text.substr(0, slash));
    const double den = std::stod(text.substr(slash + 1));
    if (num > 0 && den > 0 && std::isfinite(num / den)) return num / den;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Files of a clip's making that only live while one part is made.
struct RemovedOnExit {
  std::vector<std::filesystem::path> files;
  ~RemovedOnExit() {
    std::error_code ec;
    for (const auto& f : files) std::filesystem::remove(f, ec);
  }
};

struct RunOutcome {
  ProcessResult run;
  bool started = true;  // false: FFmpeg could not be started at all
};

// Runs every command at once, each in a thread of its own (one in this thread), and waits
// for all of them.
std::vector<RunOutcome> run_together(const std::vector<std::vector<std::string>>& commands,
                                     const ProcessOptions& options) {
  std::vector<RunOutcome> out(commands.size());
  auto one = [&](std::size_t i) {
    try {
      out[i].run = run_process(commands[i], options);
    } catch (const std::exception&) {
      out[i].started = false;
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < commands.size(); ++i) {
    try {
      threads.emplace_back(one, i);
    } catch (const std::system_error&) {
      one(i);  // no thread to be had: this one runs on its own
    }
  }
  if (!commands.empty()) one(0);
  for (auto& t : threads) t.join();
  return out;
}

std::string whole_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", s);
  return buf;
}

// The last non-empty line of FFmpeg's messages, with the file's path taken
// out so no path of this machine reaches a client.
std::string tool_message(const std::string& err, const std::vector<std::filesystem::path>& paths) {
  std::string text = err;
  for (const auto& path : paths) {
    for (const std::string& p : {path_utf8(path) + ": ", path_utf8(path)}) {
      if (p.empty()) continue;
      for (auto pos = text.find(p); pos != std::string::npos; pos = text.find(p))
        text.replace(pos, p.size(), "");
    }
  }
  std::string last;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) last = line;
    start = end + 1;
  }
  if (last.size() > 200) last = last.substr(0, 200);
  return last;
}

std::optional<double> number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      std::size_t used = 0;
      double d = std::stod(v.get<std::string>(), &used);
      if (used > 0 && std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// A video stream's width and height as ffprobe gives them; nothing when either is missing
// or the stream carries rotation data (FFmpeg turns such a picture before the filters).
std::optional<std::pair<int, int>> picture_size(const Json& stream) {
  auto turned = [](const Json& value) {
    auto degrees = number(value);
    return degrees && std::fmod(*degrees, 360.0) != 0;
  };
  if (stream.contains("tags") && stream["tags"].is_object() && turned(stream["tags"].value("rotate", Json())))
    return std::nullopt;
  if (stream.contains("side_data_list") && stream["side_data_list"].is_array())
    for (const auto& data : stream["side_data_list"])
      if (data.is_object() && turned(data.value("rotation", Json()))) return std::nullopt;
  auto width = number(stream.value("width", Json()));
  auto height = number(stream.value("height", Json()));
  if (!width || !height || *width < 1 || *height < 1 || *width > 16384 || *height > 16384)
    return std::nullopt;
  return std::make_pair(static_cast<int>(*width), static_cast<int>(*height));
}

// `value` rounded to the nearest whole number and then down to an even one, at least 2: the
// size FFmpeg's scale filter gives a fitted picture with force_divisible_by=2.
int even(double value) { return std::max(2, static_cast<int>(std::llround(value)) / 2 * 2); }

// The blur layout from a picture of a known size: the picture scaled to fit the frame, and
// the blurred background made only for the bands left free above and below it (or left and
// right of it), cut from the quarter-size blurred copy and stacked with the picture. It
// looks like the picture laid over a whole blurred frame; on a 1280x720 source the filters
// take about a third less processor time.
std::string blur_stack(int width, int height) {
  const int small_w = OUTPUT_WIDTH / 4, small_h = OUTPUT_HEIGHT / 4;
  const bool wide = static_cast<long long>(width) * OUTPUT_HEIGHT >=
                    static_cast<long long>(height) * OUTPUT_WIDTH;
  // The picture's size in the frame and the two bands beside it, along the stacking side.
  const int frame_side = wide ? OUTPUT_HEIGHT : OUTPUT_WIDTH;
  const int picture_side = std::min(
      frame_side, wide ? even(static_cast<double>(OUTPUT_WIDTH) * height / width)
                       : even(static_cast<double>(OUTPUT_HEIGHT) * width / height));
  const int first = (frame_side - picture_side) / 4 * 2;
  const int second = frame_side - picture_side - first;
  const std::string picture =
      wide ? std::to_string(OUTPUT_WIDTH) + ":" + std::to_string(picture_side)
           : std::to_string(picture_side) + ":" + std::to_string(OUTPUT_HEIGHT);
  if (first == 0 && second == 0) return "[0:v:0]scale=" + picture + ",setsar=1";
  const std::string small = std::to_string(small_w) + ":" + std::to_string(small_h);
  // One band: its rows (or columns) of the quarter-size copy, scaled to its full size.
  auto band = [&](int size, bool at_start, const std::string& in, const std::string& out) {
    const int small_side = wide ? small_h : small_w;
    // Whole chroma rows: an even number of them, at least 2.
    const int cut = std::min(small_side, std::max(2, ((size + 3) / 4 + 1) / 2 * 2));
    const std::string offset = at_start ? "0" : std::to_string(small_side - cut);
    const std::string crop = wide ? std::to_string(small_w) + ":" + std::to_string(cut) + ":0:" + offset
                                  : std::to_string(cut) + ":" + std::to_string(small_h) + ":" + offset + ":0";
    const std::string full = wide ? std::to_string(OUTPUT_WIDTH) + ":" + std::to_string(size)
                                  : std::to_string(size) + ":" + std::to_string(OUTPUT_HEIGHT);
    return ";[" + in + "]crop=" + crop + ",scale=" + full + ":flags=fast_bilinear,setsar=1[" + out + "]";
  };
  std::string graph = "[0:v:0]split=2[bg][fg];[bg]scale=" + small +
                      ":force_original_aspect_ratio=increase:flags=fast_bilinear,crop=" + small +
                      ",boxblur=8:2";
  std::string inputs;
  int count = 1;
  if (first > 0 && second > 0) {
    graph += ",split=2[b1][b2]" + band(first, true, "b1", "s1") + band(second, false, "b2", "s2");
    inputs = "[s1][fgs][s2]";
    count = 3;
  } else {
    const bool at_start = first > 0;
    graph += "[b1]" + band(at_start ? first : second, at_start, "b1", "s1");
    inputs = at_start ? "[s1][fgs]" : "[fgs][s1]";
    count = 2;
  }
  graph += ";[fg]scale=" + picture + ",setsar=1[fgs];" + inputs + (wide ? "vstack" : "hstack") +
           "=inputs=" + std::to_string(count);
  return graph;
}

// A fraction written out for a filter expression.
std::string fraction_text(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  return buf;
}

// The facecam layout: the box cut out of the picture and scaled to fill the top band, the
// picture scaled to fill the rest below it and cut along its longer side so that the cam is
// left out where it can be (gameplay_window_start); the two stacked.
std::string facecam_stack(const FacecamBox& box,
                          const std::optional<std::pair<int, int>>& picture_size) {
  const int band = facecam_band(box, picture_size);
  const int rest = OUTPUT_HEIGHT - band;
  const std::string top = std::to_string(OUTPUT_WIDTH) + ":" + std::to_string(band);
  const std::string bottom = std::to_string(OUTPUT_WIDTH) + ":" + std::to_string(rest);
  std::string graph = "[0:v:0]split=2[cam][game];[cam]crop=w=iw*" + fraction_text(box.w) +
                      ":h=ih*" + fraction_text(box.h) + ":x=iw*" + fraction_text(box.x) + ":y=ih*" +
                      fraction_text(box.y) + ",scale=" + top +
                      ":force_original_aspect_ratio=increase,crop=" + top + ",setsar=1[top];[game]";
  if (picture_size && picture_size->first > 0 && picture_size->second > 0) {
    const auto [width, height] = *picture_size;
    // Wider than the space below the band: scaled to its height, cut left and right.
    const bool wide =
        static_cast<long long>(width) * rest >= static_cast<long long>(height) * OUTPUT_WIDTH;
    const int scaled_w =
        wide ? std::max(OUTPUT_WIDTH, even(static_cast<double>(rest) * width / height))
             : OUTPUT_WIDTH;
    const int scaled_h =
        wide ? rest : std::max(rest, even(static_cast<double>(OUTPUT_WIDTH) * height / width));
    const int side = wide ? scaled_w : scaled_h;
    const int kept = wide ? OUTPUT_WIDTH : rest;
    const double start =
        wide ? gameplay_window_start(static_cast<double>(kept) / side, box.x, box.x + box.w)
             : gameplay_window_start(static_cast<double>(kept) / side, box.y, box.y + box.h);
    const int offset = std::clamp(static_cast<int>(std::lround(start * side)), 0, side - kept);
    graph += "scale=" + std::to_string(scaled_w) + ":" + std::to_string(scaled_h) +
             ",crop=" + bottom + ":" + std::to_string(wide ? offset : 0) + ":" +
             std::to_string(wide ? 0 : offset);
  } else {
    graph += "scale=" + bottom + ":force_original_aspect_ratio=increase,crop=" + bottom;
  }
  return graph + ",setsar=1[bottom];[top][bottom]vstack=inputs=2";
}

std::string layout_chain(const std::string& layout,
                         const std::optional<std::pair<int, int>>& picture_size,
                         const std::optional<FacecamBox>& facecam) {
  if (layout == "facecam" && facecam) return facecam_stack(*facecam, picture_size);
  if (layout == "blur" && picture_size && picture_size->first > 0 && picture_size->second > 0)
    return blur_stack(picture_size->first, picture_size->second);
  const std::string size = std::to_string(OUTPUT_WIDTH) + ":" + std::to_string(OUTPUT_HEIGHT);
  if (layout == "crop")
    return "[0:v:0]scale=" + size + ":force_original_aspect_ratio=increase,crop=" + size +
           ",setsar=1";
  if (layout == "fit")
    return "[0:v:0]scale=" + size +
           ":force_original_aspect_ratio=decrease:force_divisible_by=2,pad=" + size +
           ":(ow-iw)/2:(oh-ih)/2:color=black,setsar=1";
  if (layout == "blur") {
    // The background is blurred at a quarter of the size: it looks the same
    // and costs a sixteenth. Blurred, it needs no better than the fastest
    // scaling either way.
    const std::string small =
        std::to_string(OUTPUT_WIDTH / 4) + ":" + std::to_string(OUTPUT_HEIGHT / 4);
    return "[0:v:0]split=2[bg][fg];[bg]scale=" + small +
           ":force_original_aspect_ratio=increase:flags=fast_bilinear,crop=" + small +
           ",boxblur=8:2,scale=" + size + ":flags=fast_bilinear,setsar=1[bgb];[fg]scale=" + size +
           ":force_original_aspect_ratio=decrease:force_divisible_by=2,setsar=1[fgs];[bgb][fgs]"
           "overlay=(W-w)/2:(H-h)/2";
  }
  throw std::invalid_argument("unknown layout " + layout);
}

}  // namespace

int facecam_band(const FacecamBox& box, const std::optional<std::pair<int, int>>& picture_size) {
  const bool known = picture_size && picture_size->first > 0 && picture_size->second > 0;
  const double width = known ? picture_size->first : 16, height = known ? picture_size->second : 9;
  const double shape = box.h * height / (box.w * width);
  return even(std::clamp(OUTPUT_WIDTH * shape, OUTPUT_HEIGHT * 0.25, OUTPUT_HEIGHT * 0.45));
}

double gameplay_window_start(double window, double from, double to) {
  if (!(window < 1)) return 0;
  const double centred = (1 - window) / 2;
  if (centred + window <= from || centred >= to) return centred;
  std::optional<double> best;
  if (from - window >= 0) best = std::min(centred, from - window);  // ending where the cam starts
  if (to + window <= 1) {
    const double after = std::max(centred, to);  // starting where the cam ends
    if (!best || after - centred < centred - *best) best = after;
  }
  return best.value_or(centred);
}

std::vector<std::pair<double, double>> plan_parts(double duration, int keep_last, double max_part) {
  if (!(duration > 0) || !(max_part > 0)) return {};
  double start = 0;
  if (keep_last > 0 && keep_last < duration) start = duration - keep_last;
  const double length = duration - start;
  int count = 1;
  if (length > max_part + 1.0) count = static_cast<int>(std::ceil(length / max_part));
  const double part = std::min(max_part, length / count);
  const double first = duration - part * count;
  std::vector<std::pair<double, double>> parts;
  for (int i = 0; i < count; ++i) parts.emplace_back(first + part * i, part);
  return parts;
}

std::vector<Segment> plan_segments(double start, double length, std::optional<double> fps,
                                   double offset, int count) {
  if (!fps || !(*fps > 0) || count < 2 || !(length > 0)) return {{start, length}};
  constexpr double SLACK = 1e-6;  // a frame time that a rounding put a hair past a whole frame
  const double rate = *fps;
  // The first frame one run keeps, counted from the video's first, and how many it keeps.
  const double first = std::max(0.0, std::ceil((start - offset) * rate - SLACK));
  const double frames = std::ceil(length * rate - SLACK);
  const int runs = static_cast<int>(std::min<double>(count, frames));
  if (runs < 2) return {{start, length}};
  std::vector<Segment> out;
  for (int k = 0; k < runs; ++k) {
    const double from = std::floor(frames * k / runs);
    const double to = std::floor(frames * (k + 1) / runs);
    Segment s;
    s.start = k == 0 ? start : offset + (first + from - 0.5) / rate;
    s.length = k == runs - 1 ? length - from / rate : (to - from - 0.5) / rate;
    out.push_back(s);
  }
  return out;
}

std::string escape_filter_value(std::string_view value) {
  // First the option value's own escaping, then the filter graph's.
  std::string option;
  for (char c : value) {
    if (c == '\\' || c == '\'' || c == ':') option += '\\';
    option += c;
  }
  std::string graph;
  for (char c : option) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') graph += '\\';
    graph += c;
  }
  return graph;
}

int title_font_size(const std::string& title) {
  // A character of a sans-serif face is about 0.6 of its size wide; keep 40
  // pixels free on each side of the 1080-pixel frame.
  const double chars = static_cast<double>(std::max<std::size_t>(1, decode_utf8(title).size()));
  return std::clamp(static_cast<int>((OUTPUT_WIDTH - 80) / (0.6 * chars)), 24, 64);
}

std::string filter_graph(const std::string& layout, const std::string& style,
                         const std::filesystem::path& font_file,
                         const std::filesystem::path& title_file, int font_size,
                         const std::optional<std::pair<int, int>>& picture_size,
                         const std::optional<FacecamBox>& facecam) {
  std::string graph =
      layout_chain(made_layout(layout, facecam).layout, picture_size, facecam) + ",format=yuv420p";
  if (style == "title") {
    graph += ",drawtext=fontfile=" + escape_filter_value(path_utf8(font_file)) +
             ":textfile=" + escape_filter_value(path_utf8(title_file)) +
             ":expansion=none:fontsize=" + std::to_string(font_size) +
             ":fontcolor=white:box=1:boxcolor=black@0.55"
             ":boxborderw=24:x=(w-text_w)/2:y=h/10";
  } else if (style != "plain") {
    throw std::invalid_argument("unknown style " + style);
  }
  return graph + "[v]";
}

Formatter::Formatter(FormatterSettings settings) : settings_(std::move(settings)) {}

ProbeResult Formatter::probe(const std::filesystem::path& video, int lock_fd) const {
  ProbeResult out;
  ProcessOptions options;
  options.timeout = settings_.probe_timeout;
  options.keep_fd = lock_fd;
  options.low_priority = settings_.low_priority;
  ProcessResult run;
  try {
    // A probe starved at low priority is asked once more at normal priority: a busy machine
    // must not fail a good clip.
    run = run_light_tool(
        {settings_.ffprobe, "-v", "error", "-print_format", "json", "-show_entries",
         "format=duration,start_time:stream=codec_type,duration,start_time,avg_frame_rate,"
         "r_frame_rate,width,height:stream_tags=rotate:stream_side_data=rotation",
         path_utf8(video)},
        options);
  } catch (const std::exception&) {
    out.error = "FFmpeg (ffprobe) is not installed on the clip service";
    return out;
  }
  if (run.timed_out) {
    out.error = "reading the upload took too long";
    return out;
  }
  Json info = parse_json_or_discarded(run.out);
  if (run.exit_code != 0 || !info.is_object() || !info.contains("format")) {
    std::string why = tool_message(run.err, {video});
    out.error = "the upload is not a video that FFmpeg can read" +
                (why.empty() ? std::string() : " (" + why + ")");
    return out;
  }
  out.readable = true;
  std::optional<double> longest;
  if (info.contains("streams") && info["streams"].is_array()) {
    for (const auto& s : info["streams"]) {
      if (!s.is_object()) continue;
      std::string type = s.value("codec_type", "");
      if (type == "video" && !out.has_video) {
        // A constant rate has the same average as its base rate; a variable one is left
        // unknown, and such a video is encoded in one run.
        auto average = rate(s.value("avg_frame_rate", ""));
        auto base = rate(s.value("r_frame_rate", ""));
        if (average && base && std::fabs(*average - *base) < 1e-6 * *base) out.frame_rate = average;
        auto video_start = number(s.value("start_time", Json()));
        auto file_start = number(info["format"].value("start_time", Json()));
        if (video_start && file_start) out.video_offset = std::max(0.0, *video_start - *file_start);
        out.picture_size = picture_size(s);
      }
      if (type == "video") out.has_video = true;
      if (type == "audio") out.has_audio = true;
      if (auto d = number(s.value("duration", Json()))) longest = std::max(longest.value_or(0), *d);
    }
  }
  if (auto d = number(info["format"].value("duration", Json()))) out.duration = *d;
  if (!out.duration) out.duration = longest;
  return out;
}

namespace {

constexpr const char* CANNOT_WRITE = "the clip service could not write its files";

// Why a clip could not be made: its status ("failed" or "needs_review") and a sentence for
// the user.
struct Failure {
  std::string status;
  std::string error;
};

Failure failed(const std::string& error) {
  return {"failed", error};
}

Failure for_review(const std::string& error) {
  return {"needs_review", error};
}

// Sets `parts` to the start and length of each part of the probed upload, or says why it is
// not formatted at all.
std::optional<Failure> plan_job(const ProbeResult& info, const FormatJob& job,
                                const FormatterSettings& settings,
                                std::vector<std::pair<double, double>>& parts) {
  if (!info.readable) return failed(info.error);
  if (!info.has_video) return for_review("the upload has no video picture");
  if (!info.duration || *info.duration <= 0)
    return for_review("the length of the upload could not be measured");
  parts = plan_parts(*info.duration, job.keep_last, settings.max_part_seconds);
  double length = 0;
  for (const auto& p : parts) length += p.second;
  if (length < 1.0) return for_review("the upload is shorter than one second");
  if (length > settings.max_source_seconds + 1.0)
    return for_review("the upload is " + whole_seconds(length) +
                      " s long; the service formats at most " +
                      whole_seconds(settings.max_source_seconds) + " s at a time");
  if (job.style == "title" && !job.font)
    return failed("no font is installed on the clip service for the title style");
  return std::nullopt;
}

// The runs one part's picture may be encoded in at the same time (FormatterSettings::
// parallel_runs).
int runs_per_part(const FormatterSettings& settings) {
  const int cores = usable_processor_count();
  return settings.parallel_runs > 0 ? settings.parallel_runs
         : settings.threads > 0     ? std::max(1, cores / settings.threads)
                                    : cores;
}

// Writes `text` as the whole of `file`; false when it could not.
bool write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f.flush());
}

// How every FFmpeg run of a job goes: holding the clip's lock, at the chosen priority, within
// its time limits, paused while the pacing says so.
ProcessOptions run_options(const FormatterSettings& settings, int lock_fd) {
  ProcessOptions options;
  options.keep_fd = lock_fd;
  options.low_priority = settings.low_priority;
  set_run_limits(options, settings.timeout, settings.low_priority_wall_timeout);
  if (settings.pacing) options.may_run = [pacing = settings.pacing] { return pacing->may_run(); };
  return options;
}

// The first FFmpeg failure among the runs of part `n`; nothing when every run worked.
std::optional<std::string> run_failure(const std::vector<RunOutcome>& outcomes,
                                       const FormatterSettings& settings,
                                       const ProcessOptions& options, const FormatJob& job,
                                       const std::string& n) {
  for (const auto& o : outcomes)
    if (!o.started) return "FFmpeg is not installed on the clip service";
  for (const auto& o : outcomes)
    if (o.run.cpu_timed_out)
      return "formatting part " + n + " used more than " + whole_seconds(settings.timeout) +
             " s of processor time";
  for (const auto& o : outcomes)
    if (o.run.timed_out)
      return "formatting part " + n + " took longer than " + whole_seconds(*options.timeout) + " s";
  for (const auto& o : outcomes) {
    if (o.run.exit_code != 0) {
      std::string why = tool_message(o.run.err, {job.input, job.out_dir});
      return "FFmpeg could not format the upload" +
             (why.empty() ? std::string() : " (" + why + ")");
    }
  }
  return std::nullopt;
}

// Makes part `index` (from 1) of `count`, the stretch `span` of the upload, as
// part_N.mp4 in the job's folder, in at most `runs` runs, and reads it back. The files of
// its making are removed.
std::optional<Failure> make_part(const Formatter& formatter, const FormatJob& job,
                                 const ProbeResult& info, int index, int count,
                                 std::pair<double, double> span, int runs, FormattedPart& part) {
  const FormatterSettings& settings = formatter.settings();
  const auto [start, seconds] = span;
  const std::string n = std::to_string(index);
  part.title = job.title;
  if (count > 1) part.title += " (" + n + "/" + std::to_string(count) + ")";
  part.file = job.out_dir / ("part_" + n + ".mp4");
  const auto work = job.out_dir / ("part_" + n + ".mp4.part");
  const auto title_file = job.out_dir / ("title_" + n + ".txt");
  if (job.style == "title" && !write_text(title_file, part.title)) return failed(CANNOT_WRITE);

  RemovedOnExit made_here;
  made_here.files = {work, title_file};
  const PartSource source{
      job,
      info,
      start,
      seconds,
      filter_graph(job.layout, job.style, job.font ? job.font->file : "", title_file,
                   title_font_size(part.title), info.picture_size, job.facecam),
      work};
  // A run is worth its start-up only for a couple of seconds of video.
  const auto segments = plan_segments(start, seconds, info.frame_rate, info.video_offset,
                                      std::min(runs, static_cast<int>(seconds / MIN_RUN_SECONDS)));
  const PartCommands commands =
      segments.size() == 1 ? one_run(settings, source) : joined_runs(settings, source, segments, n);
  made_here.files.insert(made_here.files.end(), commands.files.begin(), commands.files.end());
  if (!commands.join.empty() && !write_text(commands.list, commands.list_text))
    return failed(CANNOT_WRITE);

  const ProcessOptions options = run_options(settings, job.lock_fd);
  std::optional<RunPacing::Run> paced;
  if (settings.pacing) paced.emplace(*settings.pacing);
  if (auto error = run_failure(run_together(commands.encodes, options), settings, options, job, n))
    return failed(*error);
  if (!commands.join.empty()) {
    if (auto error = run_failure(run_together({commands.join}, options), settings, options, job, n))
      return failed(*error);
  }
  std::error_code ec;
  std::filesystem::rename(work, part.file, ec);
  if (ec) return failed(CANNOT_WRITE);
  ProbeResult made = formatter.probe(part.file, job.lock_fd);
  if (!made.readable || !made.duration)
    return failed("FFmpeg wrote a clip that cannot be read back");
  part.duration = *made.duration;
  return std::nullopt;
}

}  // namespace

FormatResult Formatter::format(const FormatJob& job, const std::atomic<bool>* stop) const {
  FormatResult result;
  auto fail = [&](const Failure& failure) {
    result.status = failure.status;
    result.error = failure.error;
    result.parts.clear();
    return result;
  };

  const ProbeResult info = probe(job.input, job.lock_fd);
  std::vector<std::pair<double, double>> parts;
  if (auto failure = plan_job(info, job, settings_, parts)) return fail(*failure);
  std::error_code ec;
  std::filesystem::create_directories(job.out_dir, ec);
  if (ec) return fail(failed(CANNOT_WRITE));

  const int count = static_cast<int>(parts.size());
  const int runs = runs_per_part(settings_);
  for (int i = 0; i < count; ++i) {
    if (stop && stop->load()) {
      result.interrupted = true;
      result.parts.clear();
      return result;
    }
    FormattedPart part;
    if (auto failure = make_part(*this, job, info, i + 1, count, parts[static_cast<std::size_t>(i)],
                                 runs, part))
      return fail(*failure);
    result.parts.push_back(std::move(part));
  }
  result.status = "done";
  return result;
}

}  // namespace vextrel::service
