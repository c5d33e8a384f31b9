// The supervisor loop's tick with a real engine: its OBS configuration folder is a temp
// folder, OBS is a scripted obs-websocket server on loopback, the port probe and the "OBS
// runs" probe are stand-ins, and the clock and sleep are injected.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/vextrel_test_access.h"
#include "support/ws_server.h"
#include "vextrel_desktop/app.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using testing::WsPeer;
using testing::WsServer;

// The tests compare toasts with these texts in full, so a changed word in the application fails
// them.
const std::string CLOSE_NOTICE =
    "One-time setup: close OBS so Vextrel can turn on its connection, then open OBS again.";
const std::string RESTART_NOTICE =
    "OBS connection turned on. Start OBS (once) and Vextrel will connect.";
const std::string MELD_NOTICE = "Meld connected. Set its clip folder in Settings.";
// Names the hotkey and length that apply when the settings file holds neither; no test here sets
// them.
const std::string CONNECTED_NOTICE = "Connected to OBS. Press Ctrl+Shift+C to clip the last 60s.";

// obs-websocket 5 without authentication: answers every request with success, the replay
// buffer reported as running.
void obs_script(WsPeer& peer) {
  // The handshake has a fixed order: Hello (op 0), the client's Identify, then Identified (op 2).
  // Only after that do requests come.
  peer.send(R"({"op": 0, "d": {"obsWebSocketVersion": "5.1.0", "rpcVersion": 1}})");
  peer.recv();  // Identify
  peer.send(R"({"op": 2, "d": {"negotiatedRpcVersion": 1}})");
  // The loop has no exit of its own; it ends when `recv` or `send` throws.
  for (;;) {
    Json req = parse_json(peer.recv())["d"];
    Json data = Json::object();
    if (req["requestType"] == "GetReplayBufferStatus") data["outputActive"] = true;
    if (req["requestType"] == "GetVersion") data["obsWebSocketVersion"] = "5.1.0";
    // The request's own id goes back with the answer, since obs-websocket clients match responses
    // to requests by it.
    peer.send(dump_line(Json{{"op", 7},
                             {"d",
                              {{"requestType", req["requestType"]},
                               {"requestId", req["requestId"]},
                               {"requestStatus", {{"result", true}, {"code", 100}}},
                               {"responseData", data}}}}));
  }
}

// A gate that a test opens once; every wait on it is bounded, so that a test that goes
// wrong fails instead of hanging.
class Gate {
 public:
  // Nothing closes the gate again, so a wait that begins after this returns at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True when the gate opened within the bound.
  bool wait() {
    std::unique_lock lock(mutex_);
    // Gives the predicate's value: true even when the gate was open before the wait began, false
    // after 30 seconds without it.
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class SupervisorTick : public ::testing::Test {
 protected:
  SupervisorTick() { use_api("http://127.0.0.1:1"); }  // nothing listens: parked again
  // The retry threads use the client and the supervisor, so they must end before the members are
  // destroyed.
  ~SupervisorTick() override { join_workers(); }

  // The service client talks to `api`; call before engine().
  void use_api(const std::string& api) {
    // Makes a new client on the same device record and library folder. An engine keeps the client
    // it was built with, so a later call would not reach it.
    Vextrel::Options o;
    o.api = api;
    o.store = std::make_shared<TokenStore>((tmp_ / "device.json").string());
    o.root = (tmp_ / "library").string();
    // Locked because a retry pass can log from its own thread.
    o.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(line);
    };
    o.source = "desktop";
    client_ = std::make_shared<Vextrel>(o);
  }

  // Waits for the retry passes started so far.
  void join_workers() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(workers_mutex_);
      // The threads are moved out under the lock and joined outside it, so the lock is not held
      // for as long as a pass runs.
      running.swap(workers_);
    }
    for (auto& t : running) t.join();
  }

  // Builds the engine and its supervisor together, once. Resetting `engine_` makes the next call
  // build both anew, with the values the fixture holds by then.
  Engine& engine() {
    if (!engine_) {
      EngineOptions o;
      o.client = client_;
      o.notify = [this](const std::string& m) { toasts_.push_back(m); };
      // Connects to the scripted server whatever port is asked for, since that server has a port
      // of its own. Without a server it throws as a refused connection would, even while the port
      // probe says that OBS listens.
      o.obs_factory = [this](int port, const std::string& password) {
        ++obs_factory_calls_;
        if (!obs_server_) throw std::runtime_error("connection refused");
        (void)port;
        auto client = std::make_shared<OBSClient>("127.0.0.1", obs_server_->port(), password);
        client->connect();
        return client;
      };
      // Meld can be detected but never connected: the call is counted, then refused.
      o.meld_factory = [this](int) -> std::shared_ptr<meld::MeldChannel> {
        ++meld_factory_calls_;
        throw std::runtime_error("connection refused");
      };
      o.ffmpeg = std::optional<std::string>{};
      o.obs_dir = obs_dir_;
      o.obs_running = [this] { return obs_runs_; };
      o.sleep = [](double) {};
      // Compares with the ports in the settings, so a probe of another port finds nothing. The
      // counter shows whether a tick did any detection at all.
      o.port_check = [this](int port) {
        ++probes_;
        return (port == settings_["obs_port"].get<int>() && obs_listens_) ||
               (port == settings_["meld_port"].get<int>() && meld_listens_);
      };
      engine_ = std::make_unique<Engine>(settings_, o);
      SupervisorHooks hooks;
      hooks.toast = [this](const std::string& m) { toasts_.push_back(m); };
      hooks.set_status = [this](const std::string& s) { statuses_.push_back(s); };
      hooks.clock = [this] { return now_; };
      hooks.sleep = [this](double s) { sleeps_.push_back(s); };
      hooks.print = [this](const std::string& line) { printed_.push_back(line); };
      // Keeps the thread instead of detaching it, which lets `join_workers()` wait for a pass
      // before its results are read.
      hooks.start_thread = [this](std::function<void()> work) {
        std::lock_guard lock(workers_mutex_);
        workers_.emplace_back(std::move(work));
      };
      supervisor_ = std::make_unique<Supervisor>(*engine_, hooks);
    }
    return *engine_;
  }

  // One tick, and the retry pass it started run to its end.
  void tick() {
    // Creates `supervisor_` as well, which is null until then.
    engine();
    supervisor_->tick();
    // Without the join, a check of the record's tries would race with the pass that rewrites it.
    join_workers();
  }

  int count(const std::vector<std::string>& lines, const std::string& text) const {
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }

  void link() { client_->store().save(*DeviceRecord::from_json(Json{{"device_token", "tok"}, {"device_id", "d1"}})); }

  // A job that failed once and waits in the pending folder; gives the record's path.
  fs::path park_job() {
    const fs::path raw = fs::path(client_->dirs().raw) / "clip.mp4";
    write_file(raw, "not really a video");
    Json job = {{"raw", raw.string()},
                {"duration", 30},
                {"keep_last", nullptr},
                {"prefs", Json::object()},
                {"created", 1.0}};
    return VextrelTestAccess::park(*client_, job, "network down");
  }

  long long tries(const fs::path& record) {
    // Read from disk at each call, and a record without the field counts as 0.
    return parse_json(testing::read_file(record)).value("tries", 0LL);
  }

  void obs_config(const std::string& websocket_section) {
    // An empty section leaves a file with only `[General]`, which is how a test describes an OBS
    // whose server was never configured.
    write_file(obs_dir_ / "global.ini", "[General]\nFirstRun=true\n\n" + websocket_section);
  }

  TempDir tmp_;
  fs::path obs_dir_ = tmp_ / "obs-studio";  // absent: OBS is not installed
  Settings settings_{tmp_ / "desktop.json"};
  std::shared_ptr<Vextrel> client_;
  std::unique_ptr<WsServer> obs_server_;
  bool obs_runs_ = false, obs_listens_ = false, meld_listens_ = false;
  int obs_factory_calls_ = 0, meld_factory_calls_ = 0, probes_ = 0;
  // Seconds, moved only by the tests, so no test has to wait for a retry to fall due.
  double now_ = 1'000'000;
  std::vector<std::string> toasts_, statuses_, printed_, log_;
  std::vector<double> sleeps_;
  std::mutex log_mutex_, workers_mutex_;
  std::vector<std::thread> workers_;
  std::unique_ptr<Engine> engine_;
  // Declared after `engine_` and so destroyed before it, because the supervisor is built on a
  // reference to that engine.
  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(SupervisorTick, FirstTickRunsARetryPassAndTheNextOnlyAfterMoreThan300Seconds) {
  link();
  const fs::path record = park_job();
  ASSERT_EQ(tries(record), 1);

  tick();
  EXPECT_EQ(tries(record), 2) << "the first tick tries the parked job again";
  EXPECT_EQ(statuses_, std::vector<std::string>{"waiting for OBS or Meld Studio"});

  // The first pass ran at 1,000,000. At 1,000,300 the difference is exactly 300 and nothing
  // starts; at 1,000,301 it is 301 and the next pass runs.
  now_ += 300;
  tick();
  EXPECT_EQ(tries(record), 2) << "300 seconds are not more than 300";
  now_ += 1;
  tick();
  EXPECT_EQ(tries(record), 3);
  // The message is evaluated only when the check fails, so `front()` is not called on an empty
  // vector.
  EXPECT_TRUE(printed_.empty()) << printed_.front();
}

// The clip service holds its answer to the retry pass until the test releases it: the ticks
// meanwhile go on, and start no second pass.
TEST_F(SupervisorTick, ARetryPassRunsBesideTheTicks) {
  Gate arrived, release;
  std::atomic<int> requests{0};
  std::atomic<bool> answered{false};
  testing::LoopbackHttpServer service;
  // Runs on the server's threads, hence the atomics. The 503 at the end makes the pass fail, which
  // keeps the job parked and raises its count.
  auto hold = [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    arrived.open();
    release.wait();
    answered = true;
    res.status = 503;
    res.set_content(R"({"detail": "busy"})", "application/json");
  };
  service.server().Get(".*", hold);
  service.server().Post(".*", hold);
  service.server().Put(".*", hold);
  service.start();
  // Must come before `engine()`, or the engine would keep the fixture's first client and the pass
  // would never reach this server.
  use_api(service.url());
  link();
  const fs::path record = park_job();

  engine();
  // Called directly, because the fixture's `tick()` would join the pass, which is held until
  // `release` opens.
  supervisor_->tick();
  ASSERT_TRUE(arrived.wait()) << "the pass reached the service";
  EXPECT_FALSE(answered) << "the tick ended while the service still held its answer";
  EXPECT_TRUE(supervisor_->retrying());

  now_ += 301;  // due again while the first pass still runs
  supervisor_->tick();
  supervisor_->tick();
  // Three statuses for three ticks show that each ran to its detection step although the pass was
  // still held.
  EXPECT_EQ(statuses_, std::vector<std::string>(3, "waiting for OBS or Meld Studio"));
  EXPECT_EQ(requests, 1) << "no second pass while one runs";

  release.open();
  join_workers();
  EXPECT_FALSE(supervisor_->retrying());
  EXPECT_EQ(tries(record), 2);
  // The clock has not moved since 1,000,301, so the pass skipped earlier is still due. `release`
  // stays open, so this one is answered at once, and the count goes from 2 to 3.
  tick();  // the pass that fell due meanwhile
  EXPECT_EQ(tries(record), 3);
  EXPECT_TRUE(printed_.empty()) << printed_.front();
}

// OBS refuses to start its replay buffer. While a capture thread's connection waits for that
// answer, its client is nobody else's; the supervisor then reports the failure, never
// "connected".
TEST_F(SupervisorTick, AClientWhosePreparationFailsNeverLooksConnected) {
  Gate at_start, release;
  obs_server_ = std::make_unique<WsServer>([&](WsPeer& peer) {
    peer.send(R"({"op": 0, "d": {"obsWebSocketVersion": "5.1.0", "rpcVersion": 1}})");
    peer.recv();  // Identify
    peer.send(R"({"op": 2, "d": {"negotiatedRpcVersion": 1}})");
    for (;;) {
      Json req = parse_json(peer.recv())["d"];
      int code = 100;
      Json data = Json::object();
      if (req["requestType"] == "GetReplayBufferStatus") data["outputActive"] = false;
      if (req["requestType"] == "StartReplayBuffer") {
        // Tells the test that the connection has got as far as starting the buffer, then holds the
        // answer. The gate stays open once released, so a later connection is refused without a
        // wait.
        at_start.open();
        release.wait();
        code = 604;  // the profile's replay buffer comes on only when OBS loads it again
      }
      peer.send(dump_line(Json{{"op", 7},
                               {"d",
                                {{"requestType", req["requestType"]},
                                 {"requestId", req["requestId"]},
                                 {"requestStatus", {{"result", code == 100}, {"code", code}}},
                                 {"responseData", data}}}}));
    }
  });
  obs_listens_ = true;
  engine();

  // Plays the capture thread. The exception's text becomes the future's value, so the test can
  // compare the reason for the failure.
  auto capture = std::async(std::launch::async, [&] {
    std::shared_ptr<OBSClient> made;
    try {
      engine().connect_obs(&made);
      return std::string("connected");
    } catch (const std::exception& e) {
      // Passes on whatever client `connect_obs` left in `made` before it threw.
      engine().drop_obs(made);
      return std::string(e.what());
    }
  });
  ASSERT_TRUE(at_start.wait());
  EXPECT_FALSE(engine().obs()) << "shared before its replay buffer was ready";

  // On a thread of its own, so that this one can open the gate even if the tick has to wait for
  // the capture's connection.
  auto ticked = std::async(std::launch::async, [&] { supervisor_->tick(); });
  release.open();
  EXPECT_EQ(capture.get(), REPLAY_BUFFER_UNAVAILABLE);
  ticked.get();
  join_workers();
  // Compared as a whole list, so a "connected" status shown for a moment before the failure would
  // fail here too.
  EXPECT_EQ(statuses_, std::vector<std::string>{std::string("OBS found, can't connect (") +
                                                REPLAY_BUFFER_UNAVAILABLE + ")"});
  EXPECT_EQ(count(toasts_, CONNECTED_NOTICE), 0);
  EXPECT_FALSE(engine().obs());
}

TEST_F(SupervisorTick, OneTimeNoticesAreShownOncePerRun) {
  struct Case {
    const char* name;
    std::string websocket_section;
    bool obs_runs;
    std::string notice;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"OBS runs with its server off", "[OBSWebSocket]\nServerEnabled=false\n", true, CLOSE_NOTICE,
       "waiting for OBS or Meld Studio"},
      {"OBS closed with its server off: its files are edited", "", false, RESTART_NOTICE,
       "waiting for OBS or Meld Studio (restart OBS once)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toasts_.clear();
    statuses_.clear();
    // A new engine and supervisor stand for a new run of the application, in which the notice may
    // be shown again.
    engine_.reset();
    // The case's name doubles as its folder, so names must be unique. It is set before the first
    // tick because the engine copies the path when it is built.
    obs_dir_ = tmp_ / c.name;
    obs_config(c.websocket_section);
    obs_runs_ = c.obs_runs;
    // Three ticks of one run give one toast but three statuses: the notice is remembered, the
    // status is set each time.
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(toasts_, std::vector<std::string>{c.notice});
    EXPECT_EQ(statuses_, std::vector<std::string>(3, c.status));
    EXPECT_TRUE(printed_.empty()) << printed_.front();
  }
}

TEST_F(SupervisorTick, ObsClosingAndComingBack) {
  obs_server_ = std::make_unique<WsServer>(obs_script);
  obs_listens_ = true;
  tick();
  EXPECT_EQ(statuses_, std::vector<std::string>{"connected to OBS · Replay Buffer on"});
  EXPECT_EQ(toasts_, std::vector<std::string>{CONNECTED_NOTICE});
  ASSERT_TRUE(engine().obs());

  // The count after connecting; if the next tick leaves it unchanged, no port was probed.
  const int probes = probes_;
  tick();  // connected: one GetVersion, no detection, nothing shown
  EXPECT_EQ(probes_, probes);
  EXPECT_EQ(statuses_.size(), 1u);
  const auto received = obs_server_->received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(parse_json(received.back())["d"]["requestType"], "GetVersion");

  // The server goes first, then the probe's flag, so the next tick meets a lost connection with no
  // port to return to. That tick reports only the loss; the one after it detects again and finds
  // nothing.
  obs_server_.reset();  // OBS quits
  obs_listens_ = false;
  tick();
  EXPECT_EQ(statuses_.back(), "OBS closed");
  EXPECT_FALSE(engine().obs());
  tick();
  EXPECT_EQ(statuses_.back(), "waiting for OBS or Meld Studio");

  // The new server may have another port. The factory asks it for the port at every call, so the
  // settings need no change.
  obs_server_ = std::make_unique<WsServer>(obs_script);
  obs_listens_ = true;
  tick();
  EXPECT_EQ(statuses_.back(), "connected to OBS · Replay Buffer on");
  EXPECT_EQ(count(toasts_, CONNECTED_NOTICE), 2) << "shown at every connection";
  EXPECT_TRUE(printed_.empty()) << printed_.front();
}

TEST_F(SupervisorTick, ObsWinsWhenBothListen) {
  obs_server_ = std::make_unique<WsServer>(obs_script);
  obs_listens_ = meld_listens_ = true;
  tick();
  EXPECT_EQ(statuses_, std::vector<std::string>{"connected to OBS · Replay Buffer on"});
  // Meld is not even tried; a call would have been counted before it was refused.
  EXPECT_EQ(meld_factory_calls_, 0);
}

TEST_F(SupervisorTick, ObsFoundButTheConnectionFails) {
  // No scripted server is made, which is what makes the factory throw.
  obs_listens_ = true;  // the port answers, the factory refuses
  tick();
  tick();
  EXPECT_EQ(statuses_,
            std::vector<std::string>(2, "OBS found, can't connect (connection refused)"));
  // A failed connection is not remembered as final: two ticks give two attempts and the same
  // status twice.
  EXPECT_EQ(obs_factory_calls_, 2) << "tried again at every tick";
  EXPECT_FALSE(engine().obs());
  EXPECT_TRUE(toasts_.empty());
}

TEST_F(SupervisorTick, MeldRefusedStillShowsTheClipFolderNoticeOnce) {
  meld_listens_ = true;
  tick();
  tick();
  EXPECT_EQ(statuses_,
            std::vector<std::string>(2, "Meld found, can't connect (connection refused)"));
  // The notice depends on finding Meld, not on connecting to it, and the second tick does not
  // repeat it.
  EXPECT_EQ(toasts_, std::vector<std::string>{MELD_NOTICE});
  EXPECT_EQ(meld_factory_calls_, 2);
  // The mode is already Meld's although no connection was made.
  EXPECT_EQ(engine().mode(), "meld");
  EXPECT_TRUE(printed_.empty()) << printed_.front();
}

TEST_F(SupervisorTick, NoClipFolderNoticeWhenMeldsFolderIsSet) {
  fs::create_directories(tmp_ / "meld-clips");
  // Set before the first tick, which would otherwise show the notice.
  settings_.set("meld_clips_dir", (tmp_ / "meld-clips").string());
  meld_listens_ = true;
  tick();
  EXPECT_TRUE(toasts_.empty());
}

TEST_F(SupervisorTick, AnErrorEveryTickSkipsTheRestOfTheTick) {
  link();
  const fs::path record = park_job();
  // OBS's settings file cannot be read: a folder stands in its place.
  fs::create_directories(obs_dir_ / "global.ini");
  tick();
  // Well past the 300 seconds, so the count of 1 below comes from the skipped step and not from a
  // pass that was not yet due.
  now_ += 1000;
  tick();
  ASSERT_EQ(printed_.size(), 2u);
  // `rfind` from position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(printed_[0].rfind("loop: ", 0), 0u) << printed_[0];
  EXPECT_EQ(printed_[0], printed_[1]);
  EXPECT_TRUE(statuses_.empty()) << "the status stays as it was";
  EXPECT_EQ(probes_, 0) << "no detection";
  EXPECT_EQ(tries(record), 1) << "no retry pass";
}

TEST_F(SupervisorTick, TheLoopSleepsFiveSecondsBetweenTicks) {
  // Not derived from `std::exception`, so a handler for failed ticks that catches that type lets
  // it through and it can end `run()`.
  struct Stop {};
  int sleeps = 0;
  SupervisorHooks hooks;
  hooks.set_status = [this](const std::string& s) { statuses_.push_back(s); };
  hooks.sleep = [&](double seconds) {
    sleeps_.push_back(seconds);
    // The third sleep is recorded before the throw, which gives three sleeps and, as a tick comes
    // before each, three statuses.
    if (++sleeps == 3) throw Stop{};
  };
  hooks.clock = [this] { return now_; };
  hooks.start_thread = [this](std::function<void()> work) {
    std::lock_guard lock(workers_mutex_);
    workers_.emplace_back(std::move(work));
  };
  // A second supervisor on the same engine, with hooks of its own; the fixture's supervisor is
  // built too but does not tick here.
  Supervisor loop(engine(), hooks);
  EXPECT_THROW(loop.run(), Stop);
  // Joined here because `loop` is destroyed at the end of the test, before the fixture's
  // destructor would wait for its threads.
  join_workers();
  EXPECT_EQ(sleeps_, std::vector<double>(3, 5.0));
  EXPECT_EQ(statuses_.size(), 3u);
}

}  // namespace
}  // namespace vextrel::desktop
