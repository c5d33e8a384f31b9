// Shared pieces of the clip-service tests: a hand-moved clock, small generated
// videos and a look at a video's streams with ffprobe.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "vextrel_client/json_out.h"
#include "vextrel_platform/process.h"
#include "vextrel_service/secrets.h"
#include "vextrel_service/service.h"

namespace vextrel::service::testing {

// Time for the code under test moves only when a test calls advance, so polling intervals, month
// ends and ages in days pass without sleeping. The value is atomic so that other threads can read
// it meanwhile; advance loads and then stores in two steps, so only one thread at a time may call
// it.
class ManualClock {
 public:
  explicit ManualClock(double start = 1'700'000'000.0) : now_(start) {}
  double now() const { return now_.load(); }
  void advance(double seconds) { now_.store(now_.load() + seconds); }
  // A clock function for the code under test; the ManualClock must outlive it.
  auto fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<double> now_;
};

struct TestVideo {
  int width = 320;
  int height = 180;
  double seconds = 3;
  int fps = 10;
  bool video = true;
  bool audio = true;
};

// Writes a test-pattern video (with a tone) made by FFmpeg's own sources.
inline void make_video(const std::filesystem::path& path, const TestVideo& shape) {
  const std::string length = std::to_string(shape.seconds);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  if (shape.video)
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "testsrc=size=" + std::to_string(shape.width) + "x" +
                                 std::to_string(shape.height) +
                                 ":rate=" + std::to_string(shape.fps) + ":duration=" + length});
  if (shape.audio)
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + length});
  if (shape.video) args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast"});
  if (shape.audio) args.insert(args.end(), {"-c:a", "aac"});
  // The container named outright: not every FFmpeg build has a muxer for ".m4a" (ipod).
  args.insert(args.end(), {"-threads", "2", "-f", "mp4", path.string()});
  ProcessOptions options;
  options.timeout = 120;
  auto result = run_process(args, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

struct VideoInfo {
  bool readable = false;
  int width = 0;
  int height = 0;
  std::string video_codec;
  std::string audio_codec;
  double duration = 0;
};

inline VideoInfo probe_video(const std::filesystem::path& path) {
  ProcessOptions options;
  options.timeout = 60;
  auto result = run_process(
      {"ffprobe", "-v", "error", "-show_entries",
       "stream=codec_type,codec_name,width,height:format=duration", "-of", "json", path.string()},
      options);
  VideoInfo info;
  Json j = parse_json_or_discarded(result.out);
  // A failed run and output that is not a JSON object both end here, with readable still false and
  // the sizes at 0.
  if (result.exit_code != 0 || !j.is_object()) return info;
  info.readable = true;
  // A later stream of the same kind overwrites an earlier one; a kind that is missing leaves its
  // codec empty.
  for (const auto& s : j.value("streams", Json::array())) {
    if (s.value("codec_type", "") == "video") {
      info.video_codec = s.value("codec_name", "");
      info.width = s.value("width", 0);
      info.height = s.value("height", 0);
    } else if (s.value("codec_type", "") == "audio") {
      info.audio_codec = s.value("codec_name", "");
    }
  }
  // ffprobe prints the duration as a JSON string, such as "3.000000", so it is read as text and
  // then converted.
  if (j.contains("format")) info.duration = std::stod(j["format"].value("duration", "0"));
  return info;
}

// A clip that an earlier run of the service received and left queued (layout "fit", style
// "plain"), with `video` as its upload, in the service data folder `data`; gives its id.
inline std::string seed_queued_clip(const std::filesystem::path& data,
                                    const std::filesystem::path& video) {
  const std::string clip_id = random_hex(16);
  ServiceOptions o;
  o.data_dir = data;
  o.port = 0;
  o.run_worker = false;
  o.fonts = FontCatalog();
  o.log = [](const std::string&) {};
  Service seed(o);
  Clip clip;
  clip.id = clip_id;
  clip.device_id = "d";
  clip.status = "queued";
  clip.layout = "fit";
  clip.style = "plain";
  clip.created = clip.updated = system_clock_seconds();
  std::filesystem::create_directories(data / "clips" / clip_id);
  std::filesystem::copy_file(video, data / "clips" / clip_id / "upload.mp4");
  int used = 0;
  if (!seed.store().add_clip(clip, "2023-11", 1000, used))
    throw std::runtime_error("the queued clip was not added");
  return clip_id;
}

}  // namespace vextrel::service::testing
