#include "vextrel_service/part_commands.h"

#include <cstdio>

#include "vextrel_platform/path_text.h"

namespace vextrel::service {
namespace {

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// Cuts between a clip's runs sit half a frame from a frame: microseconds are plenty.
std::string precise_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", s);
  return buf;
}

const std::vector<std::string> AUDIO_CODEC = {"-c:a", "aac",   "-b:a", "128k",
                                              "-ar",  "48000", "-ac",  "2"};
// Silence keeps every clip's layout the same: one video and one audio stream.
const std::vector<std::string> SILENCE = {"-f", "lavfi", "-i",
                                          "anullsrc=channel_layout=stereo:sample_rate=48000"};

std::vector<std::string> start_of_run(const FormatterSettings& settings) {
  return {settings.ffmpeg, "-nostdin", "-hide_banner", "-v", "error", "-y"};
}

void add_encoder(std::vector<std::string>& args, const FormatterSettings& settings, int threads) {
  args.insert(args.end(), {"-c:v", "libx264", "-preset", settings.preset, "-crf", "23"});
  if (threads > 0) {
    const std::string t = std::to_string(threads);
    args.insert(args.end(), {"-threads", t, "-filter_threads", t, "-filter_complex_threads", t});
  }
}

}  // namespace

PartCommands one_run(const FormatterSettings& settings, const PartSource& source) {
  std::vector<std::string> args = start_of_run(settings);
  args.insert(args.end(), {"-ss", seconds_text(source.start), "-t", seconds_text(source.seconds),
                           "-i", path_utf8(source.job.input)});
  if (!source.info.has_audio) args.insert(args.end(), SILENCE.begin(), SILENCE.end());
  args.insert(args.end(),
              {"-filter_complex", source.graph, "-map", "[v]", "-map",
               source.info.has_audio ? "0:a:0" : "1:a:0", "-t", seconds_text(source.seconds)});
  add_encoder(args, settings, settings.threads);
  args.insert(args.end(), AUDIO_CODEC.begin(), AUDIO_CODEC.end());
  args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", path_utf8(source.work)});
  PartCommands out;
  out.encodes.push_back(std::move(args));
  return out;
}

// Each run encodes a stretch of whole frames, its timestamps from zero, into a file of its
// own; the concat demuxer joins them without encoding again, and the sound is encoded once
// for the whole part, so it has no gap where the pictures join. Each run's own threads as
// for one run: FFmpeg's choice unless set. More threads than cores cost little, and keep the
// runs' share when other programs want the processors too.
PartCommands joined_runs(const FormatterSettings& settings, const PartSource& source,
                         const std::vector<Segment>& segments, const std::string& n) {
  const FormatJob& job = source.job;
  const int threads = settings.threads;
  std::string graph_from_zero = source.graph;
  graph_from_zero.insert(graph_from_zero.size() - 3, ",setpts=PTS-STARTPTS");  // before [v]
  PartCommands out;
  out.list = job.out_dir / ("part_" + n + ".runs.txt");
  out.files.push_back(out.list);
  out.list_text = "ffconcat version 1.0\n";
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const std::string name = "part_" + n + ".run_" + std::to_string(k + 1) + ".mp4";
    const auto file = job.out_dir / name;
    out.files.push_back(file);
    out.list_text += "file " + name + "\n";
    std::vector<std::string> args = start_of_run(settings);
    args.insert(args.end(),
                {"-ss", precise_seconds(segments[k].start), "-t",
                 precise_seconds(segments[k].length), "-i", path_utf8(job.input), "-filter_complex",
                 graph_from_zero, "-map", "[v]", "-t", precise_seconds(segments[k].length)});
    add_encoder(args, settings, threads);
    args.insert(args.end(), {"-f", "mp4", path_utf8(file)});
    out.encodes.push_back(std::move(args));
  }
  out.join = start_of_run(settings);
  out.join.insert(out.join.end(), {"-f", "concat", "-i", path_utf8(out.list)});
  if (source.info.has_audio)
    out.join.insert(out.join.end(), {"-ss", seconds_text(source.start), "-t",
                                     seconds_text(source.seconds), "-i", path_utf8(job.input)});
  else
    out.join.insert(out.join.end(), SILENCE.begin(), SILENCE.end());
  out.join.insert(out.join.end(), {"-map", "0:v:0", "-map", "1:a:0", "-t",
                                   seconds_text(source.seconds), "-c:v", "copy"});
  out.join.insert(out.join.end(), AUDIO_CODEC.begin(), AUDIO_CODEC.end());
  out.join.insert(out.join.end(), {"-movflags", "+faststart", "-f", "mp4", path_utf8(source.work)});
  return out;
}

}  // namespace vextrel::service
