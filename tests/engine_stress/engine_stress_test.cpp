// Many threads on one engine at once: captures with and without waiting, the
// folder pickup, detection, connecting and connections dropped under the feet
// of their users. Built with ThreadSanitizer in CI (VEXTREL_TSAN) so that a data
// race or a use of a closed connection fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "support/clip_service.h"
#include "support/obs_stand_in.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/ws_server.h"
#include "vextrel_desktop/engine.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::WsPeer;
using testing::WsServer;

TEST(EngineStress, CapturesPickupsAndDropsFromManyThreads) {
  testing::TempDir dir;
  testing::FakeClipService service;
  testing::ObsStandIn obs(dir / "replays");
  obs.set_active(true);
  WsServer meld([](WsPeer& peer) {
    for (;;) {
      const Json request = parse_json(peer.recv());
      Json data = nullptr;
      if (request["type"] == 3)
        data = parse_json(R"({"meld": {"methods": [["sendCommandWithArgs", 7]]}})");
      peer.send(dump_line({{"type", 10}, {"id", request["id"]}, {"data", data}}));
    }
  });
  const fs::path clips = dir / "clips";
  fs::create_directories(clips);
  Settings settings(dir / "desktop.json");
  settings.set(Json{
      {"obs_port", obs.port()}, {"meld_port", meld.port()}, {"meld_clips_dir", clips.string()}});
  testing::TestClient client(service.url());

  std::mutex jobs_mutex;
  std::vector<std::thread> jobs;
  std::atomic<int> notes{0};
  EngineOptions o;
  o.client = client.shared();
  o.notify = [&](const std::string&) { ++notes; };
  o.ffmpeg = std::optional<std::string>();
  o.obs_dir = dir / "obs-studio";
  o.obs_running = [] { return false; };
  o.sleep = client.sleep();
  o.clock = [&client] { return client.now(); };
  o.start_thread = [&](std::function<void()> work) {
    std::lock_guard lock(jobs_mutex);
    jobs.emplace_back(std::move(work));
  };
  auto engine = std::make_unique<Engine>(settings, o);
  Engine& e = *engine;

  constexpr int ROUNDS = 10;
  std::atomic<int> started{0}, busy{0}, errors{0}, done{0}, picked{0};
  std::set<std::string> statuses, pickups;
  std::mutex status_mutex;
  auto count = [&](const Json& r) {
    const std::string s = r.value("status", "");
    std::lock_guard lock(status_mutex);
    statuses.insert(s);
    if (s == "busy") ++busy;
    if (s == "error") ++errors;
    if (s == "done") ++done;
    if (s == "started") ++started;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) count(e.clip_that((i + t) % 2 == 0));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS * 2; ++i) {
      std::ofstream(clips / ("c" + std::to_string(i % 5) + ".mp4"), std::ios::app) << "x";
      try {
        for (const std::string& path : e.meld_watch_once()) {
          ++picked;
          std::lock_guard lock(status_mutex);
          EXPECT_TRUE(pickups.insert(path).second) << path << " was picked up twice";
        }
      } catch (const std::exception&) {
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS * 2; ++i) {
      e.detect();
      try {
        e.connect_obs();
      } catch (const std::exception&) {
      }
      (void)e.mode();
      (void)e.restart_needed();
    }
  });
  threads.emplace_back([&] {
    // The supervisor's liveness check, and connections dropped by it or by OBS.
    for (int i = 0; i < ROUNDS * 2; ++i) {
      if (auto c = e.obs()) {
        try {
          c->call("GetVersion");
        } catch (const std::exception&) {
        }
      }
      if (i % 3 == 0) e.drop_obs();
      if (i % 7 == 0) obs.drop_next();
      if (i % 5 == 0) e.set_meld(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      try {
        e.ensure_websocket_config();
      } catch (const std::exception&) {
      }
      (void)e.retry_pending();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(e.busy()) << "every capture gave the busy lock back";
  engine.reset();  // jobs may still run: they hold what they use
  {
    std::lock_guard lock(jobs_mutex);
    for (auto& j : jobs) j.join();
  }
  EXPECT_GT(done.load() + started.load(), 0);
  for (const auto& s : statuses)
    EXPECT_TRUE(s == "done" || s == "started" || s == "busy" || s == "error") << s;
  EXPECT_GT(notes.load(), 0);

  // Every clip job (a capture that was waited for, one that went on in the background, a
  // pickup) reached the service exactly once: none sent twice, none lost, none parked.
  const auto uploads = service.uploads();
  EXPECT_EQ(uploads.size(), static_cast<size_t>(done + started + picked))
      << done << " done, " << started << " started, " << picked << " picked up";
  for (const auto& u : uploads) EXPECT_GT(u.body_size, 0u) << u.target;
  EXPECT_TRUE(testing::list_names(client.dirs().pending).empty());
}

}  // namespace
}  // namespace vextrel::desktop
