// The clip service's encode lock against a lock that an FFmpeg run of an earlier start still
// holds (flock from here) and a shell-script stand-in for FFmpeg.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service_fixture.h"
#include "vextrel_service/secrets.h"

namespace vextrel::service {
namespace {

using namespace std::chrono_literals;
using vextrel::service::testing::names_in;
using vextrel::service::testing::ServiceTest;
using vextrel::testing::read_file;

TEST_F(ServiceTest, AClipIsNeverFormattedTwiceAtOnceAfterARestart) {
  // FFmpeg behind a script that notes each run's output file.
  const auto runs = dir.path() / "ffmpeg-runs.txt";
  const auto wrapper = dir.path() / "ffmpeg";
  vextrel::testing::write_file(wrapper, "#!/bin/sh\nfor last; do :; done\necho \"$last\" >> '" +
                                            runs.string() + "'\nexec ffmpeg \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  struct Case {
    std::string name;
    bool held;  // an FFmpeg run of the earlier start still holds the clip
  } cases[] = {{"an earlier run still works on the clip", true}, {"nothing works on it", false}};
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(runs);
    ServiceOptions o = options();
    o.data_dir = dir.path() / ("data-" + std::to_string(++row));
    o.run_worker = false;
    start(o);
    Clip clip;
    clip.id = random_hex(16);
    clip.device_id = "d";
    clip.status = "processing";  // as if the service had died while formatting it
    clip.layout = "fit";
    clip.style = "plain";
    clip.created = clip.updated = clock.now();
    const auto folder = o.data_dir / "clips" / clip.id;
    std::filesystem::create_directories(folder);
    vextrel::testing::write_file(folder / "upload.mp4", clip_bytes());
    int used = 0;
    ASSERT_TRUE(service->store().add_clip(clip, "2023-11", 1000, used));
    service->stop();

    int held = -1;
    if (c.held) {
      held = ::open((folder / "encode.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    o.run_worker = true;
    o.formatter.ffmpeg = wrapper.string();
    start(o);
    if (c.held) {
      EXPECT_FALSE(service->wait_idle(1500ms));
      EXPECT_FALSE(std::filesystem::exists(runs)) << read_file(runs);
      EXPECT_EQ(service->store().clip(clip.id)->status, "processing");
      ::close(held);  // the earlier run ends
    }
    ASSERT_TRUE(service->wait_idle(120s));
    EXPECT_EQ(service->store().clip(clip.id)->status, "done");
    // One run, for its one part.
    EXPECT_EQ(read_file(runs), (folder / "part_1.mp4.part").string() + "\n");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"part_1.mp4"});
  }
}

}  // namespace
}  // namespace vextrel::service
