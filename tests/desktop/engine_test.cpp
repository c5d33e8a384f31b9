// The capture engine against scripted OBS and Meld stand-ins on loopback, a
// stand-in clip service, real files in temp folders, and a clock that only
// moves when the engine sleeps.
#include "vextrel_desktop/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "support/clip_service.h"
#include "support/obs_stand_in.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/ws_server.h"
#include "vextrel_desktop/obs_folders.h"
#include "vextrel_desktop/obs_profile.h"
#include "vextrel_desktop/obs_websocket_config.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeClipService;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ObsStandIn;
using testing::read_file;
using testing::TempDir;
using testing::TestClient;
using ::testing::UnorderedElementsAre;
using testing::write_file;
using testing::WsPeer;
using testing::WsServer;

// A Meld whose record command always succeeds.
WsServer::Script fine_meld(std::function<void()> on_record = {}) {
  // Answers requests one at a time for as long as the connection lasts. A request of type 3 gets
  // the description of the "meld" object with its callable method; any other request counts as a
  // recording, runs on_record and is answered with null data.
  return [on_record](WsPeer& peer) {
    for (;;) {
      const Json request = parse_json(peer.recv());
      Json data = nullptr;
      if (request["type"] == 3)
        data = parse_json(R"({"meld": {"methods": [["sendCommandWithArgs", 7]]}})");
      else if (on_record)
        on_record();
      // The request's id goes back with the answer, which ties the two together.
      peer.send(dump_line({{"type", 10}, {"id", request["id"]}, {"data", data}}));
    }
  };
}

// A port on which nothing listens.
int closed_port() {
  // Starting a server and stopping it again yields a port number that the system has just handed
  // out and that is free once more.
  WsServer probe([](WsPeer&) {});
  int port = probe.port();
  probe.stop();
  return port;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(obs_dir);
    fs::create_directories(clips);
    // Meld's port is pointed at a closed one, so a Meld running on the developer's machine at the
    // default port cannot change the results.
    settings.set(Json{{"obs_port", obs.port()}, {"meld_port", closed_port()}});
  }

  // The engine with every collaborator replaced; `linked` gives a device record.
  std::unique_ptr<Engine> make(bool linked = true, EngineOptions o = {}) {
    // Replaces the client of an earlier make(). The clock hook below keeps a plain pointer to this
    // object, so an engine from an earlier call must not be used after the next one.
    client = std::make_unique<TestClient>(service.url(), linked);
    o.client = client->shared();
    // Jobs notify from their own threads, hence the lock.
    o.notify = [this](const std::string& m) {
      std::lock_guard lock(mutex);
      notes.push_back(m);
    };
    // Hooks that a test has already filled in are kept; the defaults go only into the empty ones.
    if (!o.obs_factory)
      o.obs_factory = [this](int port, const std::string& password) {
        std::lock_guard lock(mutex);
        // Recorded before connecting, so an attempt that fails is counted too. The password tests
        // rely on that.
        factory_calls.emplace_back(port, password);
        auto c = std::make_shared<OBSClient>("127.0.0.1", port, password, nullptr, 5.0);
        c->connect();
        return c;
      };
    if (!o.meld_factory)
      o.meld_factory = [this](int port) {
        ++meld_factory_calls;
        auto c = std::make_shared<meld::MeldChannel>("ws://127.0.0.1:" + std::to_string(port));
        c->connect();
        return c;
      };
    o.ffmpeg = std::optional<std::string>();
    // A fixed folder would keep the engine from asking its finder, so it is left out when a test
    // supplies one.
    if (!o.find_obs_dir) o.obs_dir = obs_dir;
    o.obs_running = [this] { return obs_is_running; };
    if (!o.sleep) o.sleep = client->sleep();
    o.clock = [c = client.get()] { return c->now(); };
    if (!o.port_check)
      o.port_check = [this](int port) {
        {
          // The inner block ends the lock before the real probe, which can take a while and needs
          // nothing from the fixture.
          std::lock_guard lock(mutex);
          probes.push_back(port);
        }
        return port_open(port);
      };
    // The engine's background work becomes a thread kept here, so a test can wait for it with
    // join_jobs.
    o.start_thread = [this](std::function<void()> work) {
      std::lock_guard lock(mutex);
      jobs.emplace_back(std::move(work));
    };
    return std::make_unique<Engine>(settings, std::move(o));
  }

  std::vector<std::string> said() {
    std::lock_guard lock(mutex);
    return notes;
  }
  std::vector<int> probed() {
    std::lock_guard lock(mutex);
    return probes;
  }
  // Takes the threads out of the list under the lock and joins them after it is released. Joining
  // with the mutex held would deadlock, because a job that notifies needs the same mutex.
  void join_jobs() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex);
      running.swap(jobs);
    }
    for (auto& j : running) j.join();
  }
  // Jobs use the notes, the mutex and the service, so they have to end before these members are
  // destroyed.
  void TearDown() override { join_jobs(); }

  TempDir dir;
  fs::path obs_dir = dir / "obs-studio";
  fs::path clips = dir / "meld-clips";
  Settings settings{dir / "desktop.json"};
  FakeClipService service;
  ObsStandIn obs{dir / "replays"};
  std::unique_ptr<TestClient> client;
  std::mutex mutex;
  std::vector<std::string> notes;
  std::vector<int> probes;
  std::vector<std::pair<int, std::string>> factory_calls;
  std::atomic<int> meld_factory_calls{0};
  std::vector<std::thread> jobs;
  bool obs_is_running = false;
};

// --- ensure_websocket_config ---

TEST_F(EngineTest, WebsocketConfigFollowsOrEditsOBSsFiles) {
  // Both output modes have the replay buffer on at 120 seconds, which is the state the engine aims
  // for.
  const std::string profile_on =
      "[SimpleOutput]\nRecRB=true\nRecRBTime=120\n\n[AdvOut]\nRecRB=true\nRecRBTime=120\n";
  // A row gives the state of OBS's files and whether OBS runs, then the expected answer, the port
  // and password afterwards, and which files were changed. In the rows where OBS runs, its files
  // are left untouched; when its websocket server is off then, the answer is "close_obs" and not
  // an edit.
  struct Case {
    std::string name;
    bool installed, running;
    std::string global_ini;  // "" for none
    std::string basic_ini;   // the profile; "" for none
    std::string result;
    int port;
    std::string password;  // "GEN" for a generated one
    bool restart_needed;
    bool settings_written, ini_written, profile_on;
  } cases[] = {
      {"on, same port and password: nothing is written", true, false,
       "[OBSWebSocket]\nServerEnabled=true\nServerPort=4455\nServerPassword=pw\n", profile_on, "ok",
       4455, "pw", false, false, false, true},
      {"on without authentication: the password setting is emptied", true, true,
       "[OBSWebSocket]\nServerEnabled=true\nServerPort=4460\nAuthRequired=false\n"
       "ServerPassword=x\n",
       "", "ok", 4460, "", false, true, false, false},
      {"on, OBS closed, profile's buffer off: the profile is set", true, false,
       "[OBSWebSocket]\nServerEnabled=true\nServerPort=4455\nServerPassword=pw\n",
       "[General]\nName=Untitled\n", "ok", 4455, "pw", false, false, false, true},
      {"on, OBS runs, profile's buffer off: left alone", true, true,
       "[OBSWebSocket]\nServerEnabled=true\nServerPort=4455\nServerPassword=pw\n",
       "[General]\nName=Untitled\n", "ok", 4455, "pw", false, false, false, false},
      {"not installed", false, false, "", "", "no_obs", 4455, "pw", false, false, false, false},
      {"off while OBS runs", true, true, "[OBSWebSocket]\nServerEnabled=false\n", "", "close_obs",
       4455, "pw", false, false, false, false},
      {"off while OBS is closed: switched on", true, false,
       "[OBSWebSocket]\nServerEnabled=false\nServerPort=4461\n", "[General]\n", "restart_obs", 4455,
       "pw", true, true, true, true},
      {"no settings yet", true, false, "[General]\nName=x\n", "", "restart_obs", 4455, "pw", true,
       true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path obs_folder = d / "obs-studio";
    if (c.installed) fs::create_directories(obs_folder);
    std::string global = c.global_ini;
    if (!global.empty()) {
      // Names the active profile, so that the engine finds the basic.ini written just below.
      global += "\n[Basic]\nProfileDir=Untitled\n";
      write_file(obs_folder / "global.ini", global);
    }
    const fs::path profile = obs_folder / "basic" / "profiles" / "Untitled" / "basic.ini";
    if (!c.basic_ini.empty()) write_file(profile, c.basic_ini);
    Settings own(d / "desktop.json");
    own.set(Json{{"obs_port", 4455}, {"obs_password", "pw"}});
    // Setting the values has just written this file. Removing it means that its presence after the
    // check proves a write by the engine.
    fs::remove(d / "desktop.json");
    obs_is_running = c.running;
    // Built without make(), since each row needs its own OBS folder and settings file.
    EngineOptions o;
    o.obs_dir = obs_folder;
    client = std::make_unique<TestClient>(service.url());
    o.client = client->shared();
    o.obs_running = [&] { return obs_is_running; };
    o.ffmpeg = std::optional<std::string>();
    Engine e(own, o);

    // For example, the row with ServerEnabled=false and port 4461 on a closed OBS returns
    // "restart_obs": the server is switched on in global.ini with the settings' port 4455 and
    // password "pw", not with the port that stood in the file.
    EXPECT_EQ(e.ensure_websocket_config(), c.result);
    EXPECT_EQ(own["obs_port"], c.port);
    if (c.password == "GEN") {
      EXPECT_EQ(own["obs_password"].get<std::string>().size(), 20u);
    } else {
      EXPECT_EQ(own["obs_password"], c.password);
    }
    EXPECT_EQ(e.restart_needed(), c.restart_needed);
    EXPECT_EQ(fs::exists(d / "desktop.json"), c.settings_written);
    if (!global.empty()) {
      // Compared with the text as written above, including the added [Basic] section, so any edit
      // by the engine shows.
      EXPECT_EQ(read_file(obs_folder / "global.ini") != global, c.ini_written);
    }
    if (!c.basic_ini.empty()) {
      EXPECT_EQ(profile_replay_buffer_on(profile, 120), c.profile_on);
    }
  }
}

// Without a fixed folder the engine asks again at each check, so an OBS folder that changes
// (the other OBS install started, or saved last) is the one switched on; each new folder is
// logged once with its reason.
TEST_F(EngineTest, FollowsTheObsFolderTheFinderTells) {
  const fs::path a = dir / "a" / "obs-studio", b = dir / "b" / "obs-studio";
  fs::create_directories(a);
  fs::create_directories(b);
  // The finder captures this by reference, so assigning to it later plays the part of the user
  // switching to the other OBS.
  ObsFolderChoice choice{a, "reason a"};
  EngineOptions o;
  o.find_obs_dir = [&] { return choice; };
  auto e = make(true, std::move(o));
  // The first check switches the server on in folder a and asks for a restart. The second reads
  // the same files, finds them in order and answers "ok".
  EXPECT_EQ(e->ensure_websocket_config(), "restart_obs");
  EXPECT_EQ(e->ensure_websocket_config(), "ok");
  // Folder b has no websocket settings yet: a folder is edited only once the finder names it.
  EXPECT_FALSE(read_state(b));
  choice = {b, "reason b"};
  EXPECT_EQ(e->ensure_websocket_config(), "restart_obs");
  EXPECT_EQ(e->obs_dir(), b);
  ASSERT_TRUE(read_state(b));
  EXPECT_TRUE(read_state(b)->enabled);
  // Both folders receive the one password kept in the settings, so either OBS accepts the engine.
  EXPECT_EQ(read_state(b)->password, read_state(a)->password);
  std::vector<std::string> lines;
  // Four checks could have logged the folder; filtering the log shows one line for each change of
  // folder.
  for (const std::string& line : client->logs())
    if (line.find("settings folder") != std::string::npos) lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre("Vextrel: OBS's settings folder: " + a.string() + " (reason a)",
                                 "Vextrel: OBS's settings folder: " + b.string() + " (reason b)"));
}

TEST_F(EngineTest, PasswordAndPortChangedInOBSsDialogAreFollowed) {
  // OBS 29.0 reads global.ini; config.json, which it never reads, is stale.
  write_file(obs_dir / "plugin_config" / "obs-websocket" / "config.json",
             R"({"server_enabled": true, "server_port": 4455, "server_password": "old"})");
  write_file(obs_dir / "global.ini",
             "[General]\nLastVersion=486539266\n\n[OBSWebSocket]\nServerEnabled=true\n"
             "ServerPort=" +
                 std::to_string(obs.port()) + "\nServerPassword=changed\n");
  // The settings start with the stale port and password, so connecting depends on both being taken
  // over from global.ini.
  settings.set(Json{{"obs_port", 4455}, {"obs_password", "old"}});
  obs.set_password("changed");
  obs.set_active(true);
  obs_is_running = true;
  auto e = make();
  EXPECT_EQ(e->ensure_websocket_config(), "ok");
  EXPECT_EQ(settings["obs_port"], obs.port());
  EXPECT_EQ(settings["obs_password"], "changed");
  EXPECT_NE(e->connect_obs(), nullptr);
}

// --- port_open ---

TEST(PortOpen, TrueOnlyWhenSomethingListens) {
  WsServer server([](WsPeer&) {});
  EXPECT_TRUE(port_open(server.port()));
  EXPECT_TRUE(port_open(server.port(), "localhost", 0.2));
  EXPECT_FALSE(port_open(closed_port()));
  // Port 0 and port 70000 lie outside the usable range of 1 to 65535, so they must come back as
  // closed, not wrap round to some other port.
  EXPECT_FALSE(port_open(0));
  EXPECT_FALSE(port_open(70000));
  // The port is one that listens, so the name alone makes this fail; names under .invalid are
  // reserved and do not resolve.
  EXPECT_FALSE(port_open(server.port(), "no-such-host.invalid", 0.2));
}

// --- detect ---

TEST_F(EngineTest, DetectPrefersObsAndProbesOnlyWhatItMust) {
  // The table fixes the order of detection. A client already set decides for OBS without a probe;
  // otherwise OBS's port is probed, and Meld's port is probed only if OBS's is closed and no Meld
  // channel is set.
  WsServer meld_server(fine_meld());
  const int obs_port = obs.port(), meld_port = meld_server.port(), none = closed_port();
  struct Case {
    std::string name;
    bool obs_listens, meld_listens, obs_set, meld_set;
    std::optional<std::string> mode;
    std::vector<int> probes;
  } cases[] = {
      {"both listen", true, true, false, false, "obs", {obs_port}},
      {"Meld alone", false, true, false, false, "meld", {none, meld_port}},
      {"nothing", false, false, false, false, std::nullopt, {none, none + 1}},
      {"OBS client set, port closed since", false, false, true, false, "obs", {}},
      {"Meld channel set, OBS listens", true, false, false, true, "obs", {obs_port}},
      {"Meld channel set, OBS closed", false, false, false, true, "meld", {none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When neither app listens, the two settings differ by one, so the list of probes shows which
    // port was tried first.
    settings.set(Json{{"obs_port", c.obs_listens ? obs_port : none},
                      {"meld_port", c.meld_listens ? meld_port : none + 1}});
    auto e = make();
    // The client was never connected: detection goes by whether one is set, not by the state of
    // its connection.
    if (c.obs_set) e->set_obs(std::make_shared<OBSClient>());
    if (c.meld_set) e->set_meld(std::make_shared<meld::MeldChannel>());
    probes.clear();
    EXPECT_EQ(e->detect(), c.mode);
    // The result is also kept, so mode() gives the same answer without probing again.
    EXPECT_EQ(e->mode(), c.mode);
    EXPECT_EQ(probed(), c.probes);
  }
}

// A port edited by hand into something that is not a usable whole number falls back to the
// default; a number with a fraction is cut to its whole part.
TEST_F(EngineTest, PortsThatAreNoWholeNumberFallBackToTheDefault) {
  // The OBS port is closed in every row, so the Meld port is always probed second and shows how
  // its value was read.
  const int none = closed_port();
  // The fraction is cut towards zero before the range is checked: -0.5 becomes 0 and is accepted,
  // while -1 falls back. 4294967295 and 1e300 are too large and fall back instead of wrapping, and
  // a number written as a string is not converted.
  struct Case {
    Json meld_port;
    int probed;
  } cases[] = {
      {Json(none), none},        {Json(none + 0.9), none},      {Json(1e300), 13376},
      {Json(-1), 13376},         {Json(-0.5), 0},               {Json(4294967295u), 13376},
      {Json("13377"), 13376},    {Json(nullptr), 13376},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meld_port.dump());
    settings.set(Json{{"obs_port", none}, {"meld_port", c.meld_port}});
    auto e = make();
    probes.clear();
    e->detect();
    EXPECT_EQ(probed(), (std::vector<int>{none, c.probed}));
  }
}

// --- connect_obs and the replay buffer ---

TEST_F(EngineTest, ConnectWithAClientSetNeitherProbesNorAsks) {
  auto e = make();
  auto existing = std::make_shared<OBSClient>();
  e->set_obs(existing);
  // With a closed port, a probe would show in the list and a new connection would fail, so the
  // same client coming back means that neither was tried.
  settings.set("obs_port", closed_port());
  EXPECT_EQ(e->connect_obs(), existing);
  EXPECT_THAT(probed(), IsEmpty());
  EXPECT_THAT(factory_calls, IsEmpty());
}

TEST_F(EngineTest, ConnectWithNothingListeningMakesNoClient) {
  settings.set("obs_port", closed_port());
  auto e = make();
  EXPECT_EQ(e->connect_obs(), nullptr);
  // The probe decides alone: with the port closed, the factory is not called at all.
  EXPECT_THAT(factory_calls, IsEmpty());
  EXPECT_EQ(e->obs(), nullptr);
}

TEST_F(EngineTest, ConnectStartsTheReplayBufferAndClearsRestartNeeded) {
  auto e = make();
  auto c = e->connect_obs();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(e->obs(), c);
  EXPECT_FALSE(e->restart_needed());
  // Six requests: the status says the buffer is off, then it is switched on and given its 120
  // seconds for both output modes, and only then started. The profile has to come first, since OBS
  // can start the buffer only if it is enabled there.
  EXPECT_THAT(obs.requests(),
              ElementsAre("GetReplayBufferStatus", "SetProfileParameter", "SetProfileParameter",
                          "SetProfileParameter", "SetProfileParameter", "StartReplayBuffer"));
  EXPECT_THAT(obs.data_of("SetProfileParameter"),
              ElementsAre(Json{{"parameterCategory", "SimpleOutput"},
                               {"parameterName", "RecRB"},
                               {"parameterValue", "true"}},
                          Json{{"parameterCategory", "SimpleOutput"},
                               {"parameterName", "RecRBTime"},
                               {"parameterValue", "120"}},
                          Json{{"parameterCategory", "AdvOut"},
                               {"parameterName", "RecRB"},
                               {"parameterValue", "true"}},
                          Json{{"parameterCategory", "AdvOut"},
                               {"parameterName", "RecRBTime"},
                               {"parameterValue", "120"}}));
  // A second call returns the same client without a request.
  EXPECT_EQ(e->connect_obs(), c);
  // Still the six of the first call.
  EXPECT_EQ(obs.requests().size(), 6u);
}

TEST_F(EngineTest, AuthErrorIsRetriedOnceWithTheFilesPassword) {
  // A refused password is tried again only if OBS's files hold a different one; with the same
  // password or no file a second attempt could not end otherwise, so the factory is called once.
  struct Case {
    std::string name;
    std::string files_password;  // in global.ini; "" for no file
    std::string obs_password;    // what OBS wants
    bool connects;
    int factory_calls;
  } cases[] = {
      {"files hold the same password", "old", "new", false, 1},
      {"files hold no settings", "", "new", false, 1},
      {"files hold OBS's new password", "new", "new", true, 2},
      {"files hold another wrong password", "other", "new", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the global.ini of the row before, so that a row without a file really has none.
    fs::remove_all(obs_dir);
    fs::create_directories(obs_dir);
    if (!c.files_password.empty())
      write_file(obs_dir / "global.ini",
                 "[OBSWebSocket]\nServerEnabled=true\nServerPassword=" + c.files_password + "\n");
    // Reset for every row, because a retry that succeeds stores the new password in the settings.
    settings.set("obs_password", "old");
    obs.set_password(c.obs_password);
    obs.set_active(true);
    factory_calls.clear();
    auto e = make();
    if (c.connects) {
      EXPECT_NE(e->connect_obs(), nullptr);
      // Following the third row: "old" is refused, the files give "new", the second attempt
      // connects and "new" is kept for next time.
      EXPECT_EQ(settings["obs_password"], c.obs_password);
    } else {
      EXPECT_THROW(e->connect_obs(), AuthError);
      EXPECT_EQ(e->obs(), nullptr);
    }
    // Stops the test on a wrong count before the entries are indexed below.
    ASSERT_EQ(static_cast<int>(factory_calls.size()), c.factory_calls);
    EXPECT_EQ(factory_calls[0].second, "old");
    if (c.factory_calls == 2) {
      EXPECT_EQ(factory_calls[1].second, c.files_password);
    }
  }
}

TEST_F(EngineTest, OtherFactoryFailuresPassOnAndLeaveObsUnset) {
  EngineOptions o;
  o.obs_factory = [](int, const std::string&) -> std::shared_ptr<OBSClient> {
    throw WebSocketError("connection refused");
  };
  auto e = make(true, o);
  EXPECT_THROW(e->connect_obs(), WebSocketError);
  // The exception reaches the caller unchanged, and no half-made client is left for others to
  // find.
  EXPECT_EQ(e->obs(), nullptr);
}

TEST_F(EngineTest, ReplayBufferAnswers) {
  // The request count shows how far the preparation went: 1 when the status settles the matter, or
  // 6 for the status, the four profile parameters and the start.
  struct Case {
    std::string name;
    bool active;
    int status_failure, start_failure;
    std::string error;  // "" when prepare succeeds
    size_t requests;
  } cases[] = {
      {"running already", true, 0, 0, "", 1},
      {"started", false, 0, 0, "", 6},
      {"500: runs already", false, 0, 500, "", 6},
      {"501 fails", false, 0, 501, "StartReplayBuffer failed (501)", 6},
      {"status 604 counts as off", false, 604, 0, "", 6},
      {"604 after the profile change: restart OBS", false, 604, 604, REPLAY_BUFFER_UNAVAILABLE, 6},
      {"status fails otherwise", false, 503, 0, "GetReplayBufferStatus failed (503)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObsStandIn stand_in(dir / "replays", "");
    stand_in.set_active(c.active);
    stand_in.set_status_failure(c.status_failure);
    stand_in.set_start_failure(c.start_failure);
    settings.set("obs_port", stand_in.port());
    auto e = make();
    if (c.error.empty()) {
      EXPECT_NE(e->connect_obs(), nullptr);
    } else {
      try {
        e->connect_obs();
        ADD_FAILURE() << "connected";
      } catch (const std::exception& err) {
        EXPECT_EQ(err.what(), c.error);
      }
      EXPECT_EQ(e->obs(), nullptr) << "a client whose preparation failed is not shared";
    }
    EXPECT_EQ(stand_in.requests().size(), c.requests);
  }
}

TEST_F(EngineTest, ReplayBufferUnavailableIsNotifiedOncePerRun) {
  obs.set_status_failure(604);
  obs.set_start_failure(604);
  auto e = make();
  // All three attempts fail in the same way, but the message is shown for the first one alone;
  // otherwise each reconnect would repeat it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(e->connect_obs(), std::runtime_error);
    e->drop_obs();
  }
  EXPECT_THAT(said(), ElementsAre(REPLAY_BUFFER_UNAVAILABLE));
  // A capture shows it too, as its failure.
  Json r = e->clip_that();
  EXPECT_EQ(r["status"], "error");
  // The once-only rule holds for connecting. A capture asked for by the user reports its own
  // failure every time, even with the same cause.
  EXPECT_EQ(said().back(), std::string("Couldn't save the clip: ") + REPLAY_BUFFER_UNAVAILABLE);
}

// A capture or a liveness check that failed drops the client it used, never a newer one that
// another thread connected in the meantime.
TEST_F(EngineTest, DroppingAFailedClientLeavesANewerConnectionAlone) {
  auto e = make();
  // Receives the client that this call used, so the caller can later name exactly that one when
  // dropping it.
  std::shared_ptr<OBSClient> made;
  auto first = e->connect_obs(&made);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(made, first);
  e->drop_obs(first);  // its capture failed
  EXPECT_EQ(e->obs(), nullptr);
  auto second = e->connect_obs();  // another thread connects again
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first);
  // The client in use is no longer the one named, so nothing may happen. Dropping by name and not
  // blindly is what protects the newer connection.
  e->drop_obs(first);  // a late drop of the first failure
  EXPECT_EQ(e->obs(), second);
  // A real request shows that the connection itself is still open, not merely that the pointer was
  // kept.
  EXPECT_NO_THROW(second->call("GetVersion"));
  // Null stands for a failure before any client was made; it must not be taken to mean the current
  // one.
  e->drop_obs(nullptr);
  EXPECT_EQ(e->obs(), second);
}

// --- obs_clip ---

TEST_F(EngineTest, ObsClipWaitsForTwoEqualSightings) {
  // A replay is accepted when its path is new, its size is above zero and two polls in a row see
  // the same size. Polls are half a second apart, so 100, 200, 200 takes three polls and 1.5
  // seconds, and a hopeless wait ends after 60 polls or 30 seconds.
  struct Case {
    std::string name;
    // The sizes the saved file shows at successive polls, the last one repeated. That is why {7}
    // settles after two polls; an empty list means that the save produces no new file.
    std::vector<std::uint64_t> sizes;
    // What OBS names as its last replay before the save. The engine asks for it first so that it
    // can tell an old replay from the new one.
    std::optional<std::string> before;
    bool accepted;
    int polls;  // GetLastReplayBufferReplay after the save
  } cases[] = {
      {"100, 200, 200", {100, 200, 200}, std::nullopt, true, 3},
      {"settled at once", {7}, "/old/Replay.mkv", true, 2},
      {"a file that stays at 0 bytes", {0}, std::nullopt, false, 60},
      {"the path from before the save", {}, "/old/Replay.mkv", false, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObsStandIn stand_in(dir / "replays", "");
    stand_in.set_active(true);
    stand_in.set_save_sizes(c.sizes);
    stand_in.set_last_path(c.before);
    settings.set("obs_port", stand_in.port());
    auto e = make();
    // Read after make(), which creates the client that owns this clock.
    const double start = client->now();
    if (c.accepted) {
      std::string path = e->obs_clip();
      EXPECT_EQ(path, stand_in.saved().at(0).string());
      // The engine sleeps before each poll, so the elapsed fake time counts the polls exactly.
      EXPECT_EQ(client->now() - start, 0.5 * c.polls);
    } else {
      try {
        e->obs_clip();
        ADD_FAILURE() << "a replay was accepted";
      } catch (const TimeoutError& err) {
        EXPECT_STREQ(err.what(), NO_SAVED_REPLAY);
      }
      EXPECT_EQ(client->now() - start, 30);
    }
    auto req = stand_in.requests();
    // connecting, the status, the last path before, the save, then the polls
    ASSERT_GE(req.size(), 4u);
    // The status is asked twice: once while connecting, and again by obs_clip, since the buffer
    // may have been stopped since then.
    EXPECT_THAT(std::vector<std::string>(req.begin(), req.begin() + 4),
                ElementsAre("GetReplayBufferStatus", "GetReplayBufferStatus",
                            "GetLastReplayBufferReplay", "SaveReplayBuffer"));
    // Everything after the first four requests is a poll.
    EXPECT_EQ(static_cast<int>(req.size()) - 4, c.polls);
  }
}

TEST_F(EngineTest, ObsClipWithTheBufferOffStartsItAndSavesNothing) {
  auto e = make();
  // The buffer is on while connecting, so the engine has a working client and discovers only
  // during the capture that the buffer has stopped.
  obs.set_active(true);
  ASSERT_NE(e->connect_obs(), nullptr);
  obs.set_active(false);  // stopped in OBS since
  try {
    e->obs_clip();
    FAIL() << "a replay was saved";
  } catch (const std::exception& err) {
    EXPECT_STREQ(err.what(), REPLAY_WAS_OFF);
  }
  // Of the three status requests, the first belongs to connecting, the second to obs_clip's own
  // check and the third to the renewed preparation, which then sets the profile and starts the
  // buffer. No save follows: a buffer that has just started holds nothing of what was played.
  EXPECT_THAT(obs.requests(),
              ElementsAre("GetReplayBufferStatus", "GetReplayBufferStatus", "GetReplayBufferStatus",
                          "SetProfileParameter", "SetProfileParameter", "SetProfileParameter",
                          "SetProfileParameter", "StartReplayBuffer"));
}

TEST_F(EngineTest, ObsClipWhenTheClientIsGoneAndThePortClosed) {
  settings.set("obs_port", closed_port());
  auto e = make();
  try {
    e->obs_clip();
    FAIL() << "a replay was saved";
  } catch (const std::exception& err) {
    // The message names the port from the settings, so the user can see where OBS was expected.
    EXPECT_EQ(err.what(), obs_gone_message(settings["obs_port"].get<int>()));
  }
}

// --- clip_that ---

TEST_F(EngineTest, ClipThatFromObsToTheShort) {
  obs.set_active(true);
  service.put_file("v1.mp4", "vertical");
  service.set_statuses({{200, testing::done_status("c1", {"v1.mp4"})}});
  // A length other than the default 60, so the notification and the upload must both have taken it
  // from the settings.
  settings.set(Json{{"seconds", 90}, {"style", "bold"}});
  auto e = make();
  Json r = e->clip_that();
  ASSERT_EQ(r["status"], "done") << r;
  const std::string short_path = r["formatted"][0];
  EXPECT_THAT(said(), ElementsAre("Clip saved (90s). Making your Short…",
                                  "Your Short is ready: " + short_path));
  EXPECT_FALSE(e->busy());
  ASSERT_EQ(service.uploads().size(), 1u);
  // The layout was not set, so it is missing from the query.
  EXPECT_EQ(service.uploads()[0].query,
            (std::map<std::string, std::string>{{"source", "obs"}, {"style", "bold"}}));
  EXPECT_EQ(service.uploads()[0].keep_last, "90");
  EXPECT_THAT(r["raw"].get<std::string>(), HasSubstr("_obs_raw"));
  // OBS's own file stays where OBS wrote it.
  EXPECT_TRUE(fs::exists(obs.saved().at(0)));
}

TEST_F(EngineTest, ClipThatEndsEarly) {
  struct Case {
    std::string name;
    bool linked, listens, restart;
    std::string status, note;
  } cases[] = {
      {"nothing listens", true, false, false, "no_app", "Start OBS or Meld Studio first"},
      {"nothing listens after OBS's files changed", true, false, true, "no_app",
       "Start OBS or Meld Studio first (restart OBS once so Vextrel can connect)"},
      {"not linked", false, true, false, "not_linked",
       "Sign in to Vextrel first (tray menu → Sign in)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.set("obs_port", c.listens ? obs.port() : closed_port());
    // An empty OBS folder puts each row back to the state in which the websocket server has never
    // been set up.
    fs::remove_all(obs_dir);
    fs::create_directories(obs_dir);
    auto e = make(c.linked);
    if (c.restart) {
      // This check edits OBS's files and so sets the restart flag, which adds the hint in brackets
      // to the message.
      EXPECT_EQ(e->ensure_websocket_config(), "restart_obs");
      // Set again after the check, which may itself store a port, so that nothing listens for the
      // capture.
      settings.set("obs_port", closed_port());
    }
    notes.clear();
    const auto before = obs.requests().size();
    Json r = e->clip_that();
    EXPECT_EQ(r, (Json{{"status", c.status}}));
    EXPECT_THAT(said(), ElementsAre(c.note));
    EXPECT_EQ(obs.requests().size(), before);  // nothing was asked of OBS
    EXPECT_FALSE(e->busy());
  }
}

TEST_F(EngineTest, FailedObsCaptureDropsTheClient) {
  obs.set_active(true);
  // The saved file stays at 0 bytes, so the capture runs into its time-out.
  obs.set_save_sizes({0});
  auto e = make();
  auto c = e->connect_obs();
  Json r = e->clip_that();
  EXPECT_EQ(r, (Json{{"status", "error"}, {"error", NO_SAVED_REPLAY}}));
  EXPECT_EQ(said().back(), std::string("Couldn't save the clip: ") + NO_SAVED_REPLAY);
  EXPECT_EQ(e->obs(), nullptr);
  // The client is closed as well as forgotten, so the next capture starts with a new connection.
  EXPECT_FALSE(c->connected());
}

TEST_F(EngineTest, SecondClipThatWhileTheJobRunsIsBusy) {
  obs.set_active(true);
  // The service holds the first job in its processing wait until released.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool in_job = false, release = false;
  // With this answer alone the job would keep polling; it can finish only after the answer is
  // changed below.
  service.set_statuses({{200, Json{{"status", "processing"}}}});
  EngineOptions o;
  auto e = make(true, o);
  // The processing wait sleeps through the engine's sleep: hold it there.
  client->client().set_log([&](const std::string& line) {
    // The line about the finished upload marks the moment to stop. Blocking inside the log call
    // keeps the job's thread there, with the capture done and the job still under way.
    if (line.find("uploaded") == std::string::npos) return;
    std::unique_lock lock(gate_mutex);
    in_job = true;
    gate.notify_all();
    // The wait gives up the mutex, so the main thread can set release; the limit of 30 seconds
    // keeps a failing test from hanging.
    gate.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    // Changed before the job goes on, so that its following polls find the clip done.
    service.set_statuses({{200, testing::done_status("c1", {})}});
  });
  Json first;
  std::thread t([&] { first = e->clip_that(); });
  {
    std::unique_lock lock(gate_mutex);
    // Nothing is checked until the job has reported that it is inside, so the busy checks below do
    // not race with its start.
    ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(30), [&] { return in_job; }));
  }
  EXPECT_TRUE(e->busy());
  EXPECT_EQ(e->clip_that(), (Json{{"status", "busy"}}));
  EXPECT_EQ(said().back(), "Still saving the previous clip");
  // The folder pickup respects the same lock as a capture and starts nothing while a job runs.
  EXPECT_THAT(e->meld_watch_once(), IsEmpty());
  {
    std::lock_guard lock(gate_mutex);
    release = true;
    gate.notify_all();
  }
  t.join();
  EXPECT_EQ(first["status"], "done");
  EXPECT_FALSE(e->busy());
}

TEST_F(EngineTest, JobOutcomesBecomeTheLastNotification) {
  // A job's result picks the wording: finished, kept with a reason, or waiting for the network.
  // Where the service gives no error text, the status itself becomes the reason, as in "Clip kept
  // locally (failed)".
  struct Case {
    std::string name;
    std::string status;  // the clip's final status, as JSON text
    int upload;          // the upload's answer; 0 for an accepted one
    std::string note;    // "RAW" stands for the raw clip's path
    std::string result;
  } cases[] = {
      {"done without formatted files", dump_line(testing::done_status("c1", {})), 0,
       "Your Short is ready: RAW", "done"},
      {"failed without error", R"({"status": "failed"})", 0, "Clip kept locally (failed)",
       "failed"},
      {"needs review with an error", R"({"status": "needs_review", "error": "too dark"})", 0,
       "Clip kept locally (too dark)", "needs_review"},
      {"refused", "{}", 403, "Clip kept locally (HTTP 403: banned)", "error"},
      {"service down", "{}", 503, "Offline: clip kept locally and will upload automatically",
       "pending"},
  };
  obs.set_active(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.set_statuses({{200, parse_json(c.status)}});
    // The 403 and the 503 carry the same error text. The refusal shows it to the user, while the
    // 503 is treated as being offline and leaves it out.
    if (c.upload) service.queue_upload({c.upload, Json{{"error", "banned"}}});
    auto e = make();
    notes.clear();
    Json r = e->clip_that();
    EXPECT_EQ(r["status"], c.result) << r;
    std::string note = c.note;
    // The raw clip's path is known only after the run, so it is filled into the expected text
    // here. Without a formatted file, the notification names the raw clip.
    if (auto at = note.find("RAW"); at != std::string::npos)
      note.replace(at, 3, r["raw"].get<std::string>());
    EXPECT_THAT(said(), ElementsAre("Clip saved (60s). Making your Short…", note));
  }
}

TEST_F(EngineTest, AJobThatThrowsIsToldAndReleasesTheLock) {
  obs.set_active(true);
  auto e = make();
  // The library cannot be made: a file stands where its folder should be.
  write_file(client->root(), "not a folder");
  Json r = e->clip_that();
  EXPECT_EQ(r["status"], "error");
  EXPECT_THAT(said().back(), ::testing::StartsWith("Couldn't make your Short: "));
  // The lock must be released when a job fails by exception too; otherwise every later capture
  // would be turned away as busy.
  EXPECT_FALSE(e->busy());
}

TEST_F(EngineTest, ClipThatWithoutWaitRunsTheJobInTheBackground) {
  obs.set_active(true);
  auto e = make();
  Json r = e->clip_that(false);
  EXPECT_EQ(r["status"], "started");
  // The path returned is OBS's own file, because the raw copy is made by the job, which may not
  // have run yet.
  EXPECT_EQ(r["src"], obs.saved().at(0).string());
  // Without waiting, the lock covers the capture alone, so the user can save the next clip while
  // this one is still being uploaded.
  EXPECT_FALSE(e->busy());  // released at once
  EXPECT_EQ(said().size(), 1u);
  join_jobs();
  EXPECT_THAT(said().back(), ::testing::StartsWith("Your Short is ready: "));
}

TEST_F(EngineTest, BackgroundJobOutlivesTheEngineAndStaysQuiet) {
  obs.set_active(true);
  auto e = make();
  ASSERT_EQ(e->clip_that(false)["status"], "started");
  // From here on the job may not touch the engine. It needs its own hold on whatever it uses, and
  // has to notice that there is nobody left to notify.
  e.reset();  // the tray quits while the job has not even begun
  join_jobs();
  EXPECT_EQ(said().size(), 1u);  // "Clip saved", nothing after the engine was gone
  // The raw clip is there, so the job did its work; only the notification was held back.
  EXPECT_EQ(testing::list_names(client->dirs().raw).size(), 1u);
}

// The program scene "Main" of a 1920x1080 canvas: a colour source named "Overlay" (960x540 at
// the bottom left corner) over a webcam (480x270 at the top right corner).
std::optional<Json> facecam_scene(const std::string& type, const Json& data) {
  // Acts as OBS's answers to the scene questions. Requests it does not know give no value, which
  // leaves them unanswered here.
  if (type == "GetCurrentProgramScene") return Json{{"currentProgramSceneName", "Main"}};
  if (type == "GetSceneItemList" && data.value("sceneName", "") == "Main")
    return parse_json(R"({"sceneItems": [
      {"sceneItemId": 1, "sceneItemIndex": 1, "sceneItemEnabled": true, "sourceName": "Overlay",
       "sourceType": "OBS_SOURCE_TYPE_INPUT", "inputKind": "color_source_v3", "isGroup": null},
      {"sceneItemId": 2, "sceneItemIndex": 0, "sceneItemEnabled": true, "sourceName": "Cam",
       "sourceType": "OBS_SOURCE_TYPE_INPUT", "inputKind": "v4l2_input", "isGroup": null}]})");
  if (type == "GetSceneItemTransform") {
    // Item 2 is the webcam at x 1440, y 0, and anything else gets the overlay's place at x 0, y
    // 540. Both are unscaled and not turned, so the source size is the size on the canvas.
    const bool cam = data.value("sceneItemId", 0) == 2;
    Json t = {{"positionX", cam ? 1440.0 : 0.0},
              {"positionY", cam ? 0.0 : 540.0},
              {"rotation", 0.0},
              {"scaleX", 1.0},
              {"scaleY", 1.0},
              {"alignment", 5},
              {"boundsType", "OBS_BOUNDS_NONE"},
              {"sourceWidth", cam ? 480.0 : 960.0},
              {"sourceHeight", cam ? 270.0 : 540.0}};
    return Json{{"sceneItemTransform", t}};
  }
  if (type == "GetVideoSettings") return Json{{"baseWidth", 1920}, {"baseHeight", 1080}};
  return std::nullopt;
}

TEST_F(EngineTest, TheFacecamOfTheProgramSceneGoesWithTheClip) {
  obs.set_active(true);
  obs.set_other_answer(facecam_scene);
  service.set_me({200, Json{{"login", "tester"}, {"layouts", {"split", "facecam"}}}});
  auto e = make();
  Json r = e->clip_that();
  ASSERT_EQ(r["status"], "done") << r;
  // The scene is asked about once the replay is saved.
  const std::vector<std::string> requests = obs.requests();
  const auto save = std::find(requests.begin(), requests.end(), "SaveReplayBuffer");
  const auto scene = std::find(requests.begin(), requests.end(), "GetCurrentProgramScene");
  // The capture must not wait for scene questions, or the saved replay would miss its moment.
  EXPECT_LT(save, scene);
  // The source named in the settings, on top of the webcam, is the facecam; a background job
  // takes it too.
  settings.set(FACECAM_SOURCE, "Overlay");
  EXPECT_EQ(e->clip_that(false)["status"], "started");
  // The second upload is made by the background job, so it has to end before the uploads are
  // counted.
  join_jobs();
  ASSERT_EQ(service.uploads().size(), 2u);
  // Left, top, width and height as parts of the canvas: 1440/1920 is 0.75, 0/1080 is 0, 480/1920
  // is 0.25 and 270/1080 is 0.25.
  EXPECT_EQ(service.uploads()[0].query.at("facecam"), "0.75,0,0.25,0.25");
  // The overlay gives 0/1920, 540/1080, 960/1920 and 540/1080, so 0, 0.5, 0.5 and 0.5.
  EXPECT_EQ(service.uploads()[1].query.at("facecam"), "0,0.5,0.5,0.5");
  // Nothing new is told.
  EXPECT_THAT(said(), ElementsAre("Clip saved (60s). Making your Short…",
                                  ::testing::StartsWith("Your Short is ready"),
                                  "Clip saved (60s). Making your Short…",
                                  ::testing::StartsWith("Your Short is ready")));
}

TEST_F(EngineTest, NoFacecamFoundTheClipGoesOnAsBefore) {
  obs.set_active(true);
  // The account offers the facecam layout, so a missing facecam below is due to the scene and not
  // to the account.
  service.set_me({200, Json{{"login", "tester"}, {"layouts", {"facecam"}}}});
  auto e = make();
  // OBS does not answer the scene requests; then a scene without a webcam; then a webcam
  // that is turned, which shows as no upright rectangle.
  ASSERT_EQ(e->clip_that()["status"], "done");
  // Replaces the item list alone and passes the other questions on, so the scene exists but is
  // empty.
  obs.set_other_answer([](const std::string& type, const Json& data) -> std::optional<Json> {
    if (type == "GetSceneItemList") return Json{{"sceneItems", Json::array()}};
    return facecam_scene(type, data);
  });
  ASSERT_EQ(e->clip_that()["status"], "done");
  // Takes the normal answers and changes just the rotation, so the turned webcam is the one
  // difference from the scene that works.
  obs.set_other_answer([](const std::string& type, const Json& data) -> std::optional<Json> {
    std::optional<Json> answer = facecam_scene(type, data);
    if (answer && type == "GetSceneItemTransform")
      (*answer)["sceneItemTransform"]["rotation"] = 45.0;
    return answer;
  });
  ASSERT_EQ(e->clip_that()["status"], "done");
  ASSERT_EQ(service.uploads().size(), 3u);
  // The parameter is left out altogether, not sent empty, and all three clips are still uploaded.
  for (const auto& upload : service.uploads()) EXPECT_EQ(upload.query.count("facecam"), 0u);
  const std::vector<std::string> notes = said();
  ASSERT_EQ(notes.size(), 6u);
  // Notifications come in pairs, one for the save and one for the result. The missing facecam adds
  // no third.
  for (size_t i = 0; i < notes.size(); i += 2) {
    EXPECT_EQ(notes[i], "Clip saved (60s). Making your Short…");
    EXPECT_THAT(notes[i + 1], ::testing::StartsWith("Your Short is ready"));
  }
  EXPECT_TRUE(e->obs());  // the failed scene requests leave the connection in use
}

TEST_F(EngineTest, FormattingPreferencesComeFromTheSettings) {
  // An empty setting means no preference and must not appear in the query, so that the service
  // applies its own choice.
  struct Case {
    Json settings;
    std::map<std::string, std::string> query;
  } cases[] = {
      {Json{{"layout", ""}, {"style", ""}, {"font", ""}}, {}},
      {Json{{"layout", ""}, {"style", "bold"}, {"font", ""}}, {{"style", "bold"}}},
      {Json{{"layout", "split"}, {"style", "s"}, {"font", "f"}},
       {{"layout", "split"}, {"style", "s"}, {"font", "f"}}},
  };
  obs.set_active(true);
  for (const auto& c : cases) {
    settings.set(c.settings);
    auto e = make();
    ASSERT_EQ(e->clip_that()["status"], "done");
    auto query = service.uploads().back().query;
    // The source is sent with each clip whatever the preferences are, so it is taken out before
    // comparing.
    query.erase("source");
    EXPECT_EQ(query, c.query);
  }
}

// --- Meld ---

class MeldEngine : public EngineTest {
 protected:
  void SetUp() override {
    // The base setup writes a closed Meld port, so it has to run before the real one is set here.
    // OBS's port is closed instead, which makes detection choose Meld.
    EngineTest::SetUp();
    settings.set(Json{{"obs_port", closed_port()},
                      {"meld_port", meld.port()},
                      {"meld_clips_dir", clips.string()}});
  }
  // Meld writes its clip while the capture waits: growing for two scans.
  void write_clip_on_sleep(const std::string& name) {
    scans = 0;
    on_sleep = [this, name] {
      if (++scans <= 2) std::ofstream(clips / name, std::ios::app) << "part";
    };
  }
  std::unique_ptr<Engine> make_meld(bool linked = true) {
    EngineOptions o;
    auto e = make(linked, o);
    return e;
  }
  std::string path(const std::string& name) { return (clips / name).string(); }
  // An engine whose Meld writes its clip once asked; it settles after 2 s of the fake clock.
  std::unique_ptr<Engine> make_recording_meld() {
    EngineOptions o;
    // The engine sleeps between its looks at the folder, which makes the sleep the place to let
    // the clip appear. It is written once, at the first sleep after the record request, and then
    // the fake clock moves on.
    o.sleep = [this](double s) {
      if (records > 0 && !fs::exists(clips / "new.mp4"))
        write_file(clips / "new.mp4", "meld clip");
      client->sleep()(s);
    };
    return make(true, o);
  }

  int scans = 0;
  std::function<void()> on_sleep;
  // Raised on the Meld server's thread and read by the test, hence atomic.
  std::atomic<int> records{0};
  // Declared after the counter its script raises, so the server is destroyed first and cannot
  // touch a counter that is gone.
  WsServer meld{fine_meld([this] { ++records; })};
};

TEST_F(MeldEngine, ClipThatRecordsAndHandsTheFullLengthToTheJob) {
  settings.set("seconds", 120);
  auto e = make_recording_meld();
  Json r = e->clip_that();
  ASSERT_EQ(r["status"], "done") << r;
  EXPECT_EQ(said().front(), "Clip saved (120s). Making your Short…");
  EXPECT_EQ(service.uploads().at(0).keep_last, "120");
  EXPECT_THAT(r["raw"].get<std::string>(), HasSubstr("_meld_raw"));
  // The server is stopped before its messages are read, so no more can arrive.
  meld.stop();
  // The two lengths differ on purpose: Meld is asked for at most 90 seconds, while the
  // notification and the upload keep the 120 of the settings.
  EXPECT_THAT(meld.received().back(), HasSubstr(R"("args": ["meld.recordClip", [90]])"));
}

TEST_F(MeldEngine, AGivenLengthIsRecordedAndSentInPlaceOfTheSetting) {
  settings.set("seconds", 120);
  auto e = make_recording_meld();
  // The length given with the call applies to this clip alone and takes the place of the setting
  // in the recording, the notification and the upload.
  Json r = e->clip_that(true, 30);
  ASSERT_EQ(r["status"], "done") << r;
  EXPECT_EQ(said().front(), "Clip saved (30s). Making your Short…");
  EXPECT_EQ(service.uploads().at(0).keep_last, "30");
  // The stored setting is not changed by a clip with its own length.
  EXPECT_EQ(settings["seconds"], Json(120));
  meld.stop();
  EXPECT_THAT(meld.received().back(), HasSubstr(R"("args": ["meld.recordClip", [30]])"));
}

TEST_F(MeldEngine, MeldClipFailures) {
  // No folder set: the channel is made first, then the folder is refused.
  settings.set("meld_clips_dir", "");
  auto e = make_meld();
  try {
    e->meld_clip();
    FAIL();
  } catch (const std::exception& err) {
    EXPECT_STREQ(err.what(), NO_MELD_FOLDER);
  }
  EXPECT_NE(e->meld(), nullptr);
  // The folder is checked before Meld is asked to record, so no recording is made that could not
  // be found afterwards.
  EXPECT_EQ(records, 0);

  // No file comes: a time-out, the channel stays.
  settings.set("meld_clips_dir", clips.string());
  try {
    e->meld_clip();
    FAIL();
  } catch (const TimeoutError& err) {
    EXPECT_EQ(err.what(), "no new clip appeared in " + clips.string());
  }
  // Meld answered the request, so its channel is still good and is kept; only a failed recording
  // clears it, as shown below.
  EXPECT_NE(e->meld(), nullptr);
  // The counter shows that this attempt did reach Meld, unlike the first one.
  EXPECT_EQ(records, 1);

  // Recording fails: the channel is cleared.
  meld.stop();
  EXPECT_THROW(e->meld_clip(), std::exception);
  // With the channel cleared, a later capture makes a new connection instead of failing on the
  // dead one.
  EXPECT_EQ(e->meld(), nullptr);
}

TEST_F(MeldEngine, PickupStartsANewFileAtTheThirdPassAndOnlyOnce) {
  // Present before the first pass, so it must not be uploaded: the pickup is for clips made while
  // the engine watches.
  write_file(clips / "old.mp4", "old clip");
  auto e = make_meld();
  EXPECT_THAT(e->meld_watch_once(), IsEmpty());  // first pass: everything there is known
  EXPECT_TRUE(e->meld_known(path("old.mp4")));
  write_file(clips / "new.mp4", "");
  EXPECT_THAT(e->meld_watch_once(), IsEmpty());  // 0 bytes
  write_file(clips / "new.mp4", "five megabytes, nearly");
  EXPECT_THAT(e->meld_watch_once(), IsEmpty());  // grew
  // The size is above zero and equal to that of the pass before, so the clip counts as finished. A
  // file still being written changes its size between passes.
  EXPECT_THAT(e->meld_watch_once(), ElementsAre(path("new.mp4")));
  // A started clip is remembered as known, so the same file does not start a second job.
  EXPECT_THAT(e->meld_watch_once(), IsEmpty());
  join_jobs();
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.uploads()[0].keep_last, "60");
  EXPECT_THAT(said(), IsEmpty());  // pickups are not notified
}

TEST_F(MeldEngine, PickupGivesAtMost90Seconds) {
  // Above the 90 second limit of a pickup, so the upload shows which of the two values was used. A
  // capture through clip_that would keep the 120.
  settings.set("seconds", 120);
  auto e = make_meld();
  // Uses up the first pass, which takes the files already there as known and would otherwise
  // swallow the clip written next.
  e->meld_watch_once();
  write_file(clips / "a.mov", "clip");
  // Sees the file for the first time and notes its size; the next pass finds it unchanged and
  // starts the job.
  e->meld_watch_once();
  EXPECT_THAT(e->meld_watch_once(), ElementsAre(path("a.mov")));
  join_jobs();
  EXPECT_EQ(service.uploads().at(0).keep_last, "90");
}

TEST_F(MeldEngine, PickupDoesNothingWhenItMustNot) {
  struct Case {
    std::string name;
    bool linked;
    std::string folder;
  } cases[] = {
      {"not linked", false, "CLIPS"},
      {"no folder set", true, ""},
      {"folder missing", true, "MISSING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CLIPS and MISSING are replaced by real paths here, because the temporary folder's name is
    // not known when the table is written.
    settings.set("meld_clips_dir", c.folder == "CLIPS"     ? clips.string()
                                   : c.folder == "MISSING" ? (dir / "gone").string()
                                                           : "");
    auto e = make_meld(c.linked);
    EXPECT_THAT(e->meld_watch_once(), IsEmpty());
    // The first pass that runs still takes everything there as known.
    settings.set("meld_clips_dir", clips.string());
    // Written after the pass that did nothing. If that pass had counted as the first one, this
    // file would be new now instead of known.
    write_file(clips / (c.name + ".mp4"), "x");
    if (c.linked) {
      EXPECT_THAT(e->meld_watch_once(), IsEmpty());
      EXPECT_TRUE(e->meld_known(path(c.name + ".mp4")));
    } else {
      // The unlinked engine has not looked at the folder, so it knows none of its files.
      EXPECT_FALSE(e->meld_known(path(c.name + ".mp4")));
    }
  }
}

TEST_F(MeldEngine, PickupLeavesAnEmptyFileAtRestAndTakesItOnceItGrows) {
  // Notices of another folder: only the listings the pickup makes by itself find files.
  TempDir decoy;
  EngineOptions o;
  // The watch is placed on the decoy folder, so changes in the clips folder bring no notice and
  // are found only when a full listing is due.
  o.meld_watch = [&](const std::string&) {
    return std::make_unique<FolderWatch>(decoy.path().string());
  };
  auto e = make(true, o);
  e->meld_watch_once();  // the first pass
  write_file(clips / "empty.mp4", "");
  // Moves the fake clock on until the next full listing is due; nothing really waits.
  client->sleep()(meld::FULL_RESCAN_EVERY);
  EXPECT_THAT(e->meld_watch_once(), IsEmpty());  // the minute's listing: new, 0 bytes
  EXPECT_THAT(e->meld_watch_once(), IsEmpty());  // listed again: still 0 bytes, it rests

  // A finished clip the notices miss is not found by a listing on every pass.
  write_file(clips / "done.mp4", "complete");
  // No time passes between these passes. They would find done.mp4 if the resting empty file still
  // forced a new listing each time.
  for (int pass = 0; pass < 3; ++pass) EXPECT_THAT(e->meld_watch_once(), IsEmpty());
  EXPECT_FALSE(e->meld_known(path("done.mp4")));

  // The next minute's listing finds both, the empty one grown.
  write_file(clips / "empty.mp4", "a clip after all");
  client->sleep()(meld::FULL_RESCAN_EVERY);
  // The listing sees done.mp4 for the first time and empty.mp4 with a new size, so neither has
  // settled yet.
  EXPECT_THAT(e->meld_watch_once(), IsEmpty());
  // Both sizes are unchanged since the pass before, so both start. The order in which a folder
  // lists its files is not fixed, hence the unordered match.
  EXPECT_THAT(e->meld_watch_once(),
              UnorderedElementsAre(path("empty.mp4"), path("done.mp4")));
  join_jobs();
  EXPECT_EQ(service.uploads().size(), 2u);
}

TEST_F(MeldEngine, AClipTakenByMeldClipIsNotPickedUpAgain) {
  EngineOptions o;
  // The clip appears at the first sleep after the record request, while meld_clip is waiting for
  // it.
  o.sleep = [this](double s) {
    if (records > 0 && !fs::exists(clips / "taken.mp4")) write_file(clips / "taken.mp4", "clip");
    client->sleep()(s);
  };
  auto e = make(true, o);
  // Run before the clip exists, so the first pass cannot be what makes it known; that has to come
  // from meld_clip.
  e->meld_watch_once();
  std::string p = e->meld_clip();
  EXPECT_EQ(p, path("taken.mp4"));
  EXPECT_TRUE(e->meld_known(p));
  // Two passes are needed, because a file unknown to the pickup would be noted in the first and
  // started only in the second.
  e->meld_watch_once();
  EXPECT_THAT(e->meld_watch_once(), IsEmpty());
}

TEST_F(EngineTest, RetryPendingWhenNotLinkedLooksAtNothing) {
  auto e = make(false);
  const fs::path record = fs::path(client->dirs().pending) / "x_raw.mp4.json";
  // A record is waiting in the queue; it must still be there afterwards, since without a link
  // there is no way to upload it.
  write_file(record, "{}");
  EXPECT_THAT(e->retry_pending(), IsEmpty());
  EXPECT_TRUE(fs::exists(record));
}

TEST_F(EngineTest, RetryPendingRunsTheQueueAndNeverFails) {
  auto e = make();
  const fs::path raw = fs::path(client->dirs().raw) / "2024_obs_raw.mp4";
  write_file(raw, "raw");
  // A queue record is named after the raw clip with ".json" added and holds what the upload needs:
  // the path, the lengths and the preferences.
  write_file(fs::path(client->dirs().pending) / "2024_obs_raw.mp4.json",
             dump_line(Json{{"raw", raw.string()},
                            {"duration", 30.0},
                            {"keep_last", 30},
                            {"prefs", Json::object()},
                            {"created", 1.5}}));
  auto outcomes = e->retry_pending();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["status"], "done");

  // A pending folder that cannot be made: a line on standard output, no outcome.
  fs::remove_all(client->root());
  // The library root is now a plain file, so the pending folder cannot be made beneath it. The
  // failure is printed and does not reach the caller as an exception.
  write_file(client->root(), "not a folder");
  ::testing::internal::CaptureStdout();
  EXPECT_THAT(e->retry_pending(), IsEmpty());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::StartsWith("retry_pending: "));
}

// --- the console ---

// A stream buffer that holds the writer of `held` inside its write until released, so that
// what other threads write meanwhile shows where it would land. Waits are bounded.
class HoldingBuffer : public std::streambuf {
 public:
  explicit HoldingBuffer(std::string held) : held_(std::move(held)) {}
  // Returns once a writer is being held inside its write, or after the time limit.
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // True when `part` shows up in the text within `limit`.
  bool shows(const std::string& part, std::chrono::milliseconds limit) {
    // Waiting gives up the mutex, so writers can add text meanwhile. The text is checked again at
    // each notice, and reaching the limit gives false.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return text_.find(part) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::unique_lock lock(mutex_);
    // The text is stored before the writer is held, so it is visible while the write is still
    // unfinished. A second writer that got this far would show up in the same way.
    text_.append(s, static_cast<size_t>(n));
    changed_.notify_all();
    if (text_.find(held_) != std::string::npos && !released_) {
      holding_ = true;
      changed_.notify_all();
      // The mutex is free during this wait. The buffer therefore does not keep other threads out
      // by itself; only the console's own lock can do that, which is what the test is after.
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    }
    // All characters count as written; a smaller number would put the stream into an error state.
    return n;
  }
  // The buffer sets up no storage of its own, so single characters arrive here. They take the same
  // path as longer texts and are held alike.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }

 private:
  std::string held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool holding_ = false, released_ = false;
};

// The engine's lines (its default notification, the client's log) and the tray's share the
// console's one lock: a line that one thread is writing is whole before another begins.
TEST_F(EngineTest, ConsoleLinesOfTheEngineAndTheTrayNeverMix) {
  client = std::make_unique<TestClient>(service.url(), true);
  EngineOptions o;
  o.client = client->shared();  // no notify: the engine prints its messages
  o.ffmpeg = std::optional<std::string>();
  o.obs_dir = obs_dir;
  // No port is open, so clip_that ends at once with its message that no app is running, a line
  // known in advance.
  o.port_check = [](int) { return false; };
  Engine e(settings, std::move(o));

  HoldingBuffer out("tray line");
  // From here on std::cout writes into the holding buffer. The old buffer must be put back before
  // this one is destroyed, or later output would go to a dead object.
  std::streambuf* old = std::cout.rdbuf(&out);
  std::thread tray([] { console("tray line"); });
  // The engine starts only when the tray's thread is inside its write and so holds the console's
  // lock; otherwise the engine's line might simply come first.
  out.wait_held();
  std::thread engine([&] { e.clip_that(); });  // "Start OBS or Meld Studio first"
  // Gives the engine half a second to write. If the lock works, the text does not appear and the
  // full time passes.
  const bool mixed = out.shows("Start OBS", std::chrono::milliseconds(500));
  // Released before the joins, because both threads depend on it: the tray waits in the buffer and
  // the engine waits for the tray.
  out.release();
  tray.join();
  engine.join();
  std::cout.rdbuf(old);
  EXPECT_FALSE(mixed) << "the engine wrote while the tray's line was half written";
  // The complete text proves that the engine's line was delayed and not lost, and that each line
  // kept its own line end.
  EXPECT_EQ(out.text(), "tray line\nStart OBS or Meld Studio first\n");
}

}  // namespace
}  // namespace vextrel::desktop
