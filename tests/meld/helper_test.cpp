/*
 * Checks the Meld helper inside the test process, from its command line through main to the Helper
 * class, with sleeps, job threads and console output replaced by recorders. Parser tests call
 * parse_helper_args directly. HelperMain runs main against a loopback HTTP service, and a token
 * store shared with the client carries the link state in and out. HelperFixture builds a Helper on
 * a temp folder, where a press (trigger) and the folder watch (watch_once) compete for the same
 * new files, and known() tells which are taken. Sleeping moves a fake clock and runs a hook, so
 * files can change in the middle of a wait. Jobs are stored or dropped, so no clip is uploaded
 * here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/ws_server.h"
#include "vextrel_meld/helper.h"

namespace vextrel::meld {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LoopbackHttpServer;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;
using testing::WsPeer;
using testing::WsServer;

// --- the command line ---

TEST(HelperArgs, ParsesAndClampsOrGivesUsageErrors) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;  // -1: parsed
    int seconds;
  };
  // Whole numbers outside 30 to 120 are clamped, not refused: 200 becomes 120 and 10 becomes 30,
  // while 45 stays. A fraction such as 4.5 is a usage error instead of being cut to 4 and clamped.
  const std::vector<Case> cases = {
      {{}, -1, 60},
      {{"--seconds", "200"}, -1, 120},
      {{"--seconds", "10"}, -1, 30},
      {{"--seconds", "45"}, -1, 45},
      {{"--seconds", "4.5"}, 2, 0},
      {{"--seconds", "many"}, 2, 0},
      {{"--port", "x"}, 2, 0},
      {{"--bogus"}, 2, 0},
      {{"--clips-dir"}, 2, 0},
      {{"stray"}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    std::ostringstream out, err;
    ParsedArgs parsed = parse_helper_args(c.argv, out, err);
    if (c.exit_code < 0) {
      ASSERT_TRUE(parsed.args);
      EXPECT_EQ(parsed.args->seconds, c.seconds);
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_FALSE(parsed.args);
      EXPECT_EQ(parsed.exit_code, c.exit_code);
      // The usage text comes first and the reason follows on a line of its own, both on the error
      // stream; the output stream stays empty for good and bad arguments alike.
      EXPECT_THAT(err.str(), StartsWith("usage: vextrel-meld "));
      EXPECT_THAT(err.str(), HasSubstr("\nvextrel-meld: error: "));
    }
    EXPECT_EQ(out.str(), "");
  }

  std::ostringstream out, err;
  HelperArgs a = *parse_helper_args({}, out, err).args;
  EXPECT_EQ(a.api, DEFAULT_API());
  EXPECT_EQ(a.hotkey, "<ctrl>+<alt>+c");
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 13376);
  EXPECT_FALSE(a.link || a.unlink);

  a = *parse_helper_args(
           {"--api", "http://x", "--clips-dir", "/c", "--save-dir", "/s", "--hotkey", "<f9>",
            "--host", "h", "--port", "1", "--layout", "L", "--font", "F", "--link", "--unlink"},
           out, err)
           .args;
  EXPECT_EQ(a.api, "http://x");
  EXPECT_EQ(a.clips_dir, "/c");
  EXPECT_EQ(a.save_dir, "/s");
  EXPECT_EQ(a.hotkey, "<f9>");
  EXPECT_EQ(a.host, "h");
  EXPECT_EQ(a.port, 1);
  // The parser accepts both flags together and keeps both; which one wins is decided later, in
  // main.
  EXPECT_TRUE(a.link && a.unlink);

  // Help yields no arguments, just as an error does, so a caller has to look at exit_code to tell
  // them apart: 0 here, 2 for a usage error. The help text goes to the output stream.
  ParsedArgs help = parse_helper_args({"--help"}, out, err);
  EXPECT_FALSE(help.args);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(out.str(), HasSubstr("Vextrel helper for Meld Studio"));
  EXPECT_THAT(out.str(), HasSubstr("Meld's clip output folder"));
}

TEST(HelperArgs, NumbersArePlainDecimalClampedAndTheLastOptionWins) {
  // Leading zeros do not mean octal: 04455 is port 4455, where an octal reading would give 2349.
  // Hex is refused even when its value would fit, as 0x1E (30) would. Values too big for an int
  // must not wrap: seconds go to the nearer limit, 3000000000 to 120 and -3000000000 to 30, and a
  // huge port stops at INT_MAX.
  struct Case {
    std::vector<std::string> argv;
    int seconds;  // -1: a usage error
    int port;
  } cases[] = {
      {{"--seconds", "030"}, 30, 13376},
      {{"--seconds", "090"}, 90, 13376},
      {{"--seconds", "3000000000"}, 120, 13376},
      {{"--seconds", "-3000000000"}, 30, 13376},
      {{"--seconds", "0x1E"}, -1, 0},
      {{"--seconds", ""}, -1, 0},
      {{"--port", "04455"}, 60, 4455},
      {{"--port", "+4455"}, 60, 4455},
      {{"--port", "99999999999999999999"}, 60, INT_MAX},
      {{"--port", "0x10"}, -1, 0},
      {{"--port", ""}, -1, 0},
      {{"--seconds", "40", "--seconds", "50", "--port", "1", "--port", "2"}, 50, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    std::ostringstream out, err;
    ParsedArgs parsed = parse_helper_args(c.argv, out, err);
    if (c.seconds < 0) {
      EXPECT_FALSE(parsed.args);
      EXPECT_EQ(parsed.exit_code, 2);
      EXPECT_THAT(err.str(), HasSubstr("vextrel-meld: error: "));
      continue;
    }
    ASSERT_TRUE(parsed.args) << err.str();
    EXPECT_EQ(parsed.args->seconds, c.seconds);
    EXPECT_EQ(parsed.args->port, c.port);
  }

  std::ostringstream out, err;
  // Repeated text options replace the earlier value, and a repeated flag is no error.
  auto parsed = parse_helper_args({"--clips-dir", "/a", "--clips-dir", "/b", "--layout", "x",
                                   "--layout", "y", "--link", "--link"},
                                  out, err);
  ASSERT_TRUE(parsed.args) << err.str();
  EXPECT_EQ(parsed.args->clips_dir, "/b");
  EXPECT_EQ(parsed.args->layout, "y");
  EXPECT_TRUE(parsed.args->link);
}

// --- main: unlink, link, the clip folder requirement ---

// A loopback clip service that links devices, and a client whose device record
// lives in a temp folder. Console lines, errors and opened pages are collected.
struct HelperMain : ::testing::Test {
  TempDir dir;
  LoopbackHttpServer http;
  // Counts requests to both device endpoints, so 0 proves that no linking was attempted. It is
  // atomic because the handlers run on the server's threads.
  std::atomic<int> hits{0};
  // Status of the start answer; a test sets it before run() to make linking fail.
  int start_status = 200;
  // Guards lines while collect() appends; the tests read lines without it, after run() has
  // returned.
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> opened;
  std::ostringstream err;
  // Fake clock in seconds, moved by the sleep given to main, so the waits of the link flow take no
  // real time.
  double now = 5000;
  // The client in run() gets this same store, so a record saved by link() is what main finds, and
  // what main saves or removes shows up here.
  std::shared_ptr<TokenStore> store = std::make_shared<TokenStore>((dir / "device.json").string());

  void SetUp() override {
    http.server().Post("/api/device/start", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      // The body stays the same whatever the status is, so a failed start is recognised by its
      // status alone.
      res.status = start_status;
      res.set_content(R"({"device_code": "dc", "user_code": "ABCD-EFGH",
                          "verification_uri": "https://svc.example/device",
                          "verification_uri_complete": "https://svc.example/device?code=ABCD-EFGH",
                          "interval": 5, "expires_in": 600})",
                      "application/json");
    });
    // Grants the token on the first poll, so linking never has to go through a pending answer. The
    // token t2 differs from the t1 that link() saves, which lets a test see that the record was
    // replaced.
    http.server().Post("/api/device/poll", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content(R"({"device_token": "t2", "device_id": "d2", "login": "ana"})",
                      "application/json");
    });
    http.start();
  }

  void link() { store->save(*DeviceRecord::from_json(parse_json(R"({"device_token": "t1", "login": "old"})"))); }

  LogFn collect() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }

  int run(std::vector<std::string> argv) {
    // Goes in front of the test's own arguments, so main is pointed at the loopback service in
    // each run.
    argv.insert(argv.begin(), {"--api", http.url()});
    Vextrel::Options o;
    o.api = http.url();
    o.store = store;
    o.root = (dir / "library").string();
    o.source = "meld";
    o.log = collect();
    HelperDeps deps;
    deps.client = std::make_shared<Vextrel>(o);
    // The same sink as the client's log, so lines holds the messages of both in the order they
    // were said.
    deps.out = collect();
    deps.err = &err;
    deps.sleep = [this](double s) { now += s; };
    deps.clock = [this] { return now; };
    deps.open_url = [this](const std::string& url) {
      opened.push_back(url);
      return true;
    };
    // Drops the job without running it; these tests look at messages and exit codes only.
    deps.start_thread = [](std::function<void()>) {};
    // Limits the folder watch to one pass, so that main returns and its exit code can be checked.
    deps.passes = 1;
    return main(argv, deps);
  }
};

// With both flags given, the record is removed and main ends before any linking or watching. No
// request reaches the service (hits stays 0), which is why the message tells the user to revoke
// the device there as well.
TEST_F(HelperMain, UnlinkWinsOverLink) {
  link();
  EXPECT_EQ(run({"--unlink", "--link", "--clips-dir", (dir / "clips").string()}), 0);
  EXPECT_THAT(lines, ElementsAre("Unlinked. Also revoke it at " + http.url() + "/device"));
  EXPECT_FALSE(store->load());
  EXPECT_EQ(hits, 0);
  EXPECT_EQ(err.str(), "");
}

TEST_F(HelperMain, LinkOnALinkedComputerLinksAgain) {
  link();
  EXPECT_EQ(run({"--link"}), 0);
  EXPECT_THAT(lines, ElementsAre("Open https://svc.example/device and enter ABCD-EFGH",
                                 "Vextrel: linked as @ana"));
  // The page opened already carries the code in its address, while the printed line gives the
  // plain address and the code to type by hand.
  EXPECT_THAT(opened, ElementsAre("https://svc.example/device?code=ABCD-EFGH"));
  EXPECT_EQ(store->load()->device_token, "t2");
}

// Linking comes before the folder check, so a first run without --clips-dir ends with usage status
// 2 but leaves the computer linked for the next run.
TEST_F(HelperMain, FirstRunLinksBeforeAskingForTheClipFolder) {
  EXPECT_EQ(run({}), 2);
  EXPECT_THAT(lines, ElementsAre("Open https://svc.example/device and enter ABCD-EFGH",
                                 "Vextrel: linked as @ana"));
  EXPECT_TRUE(store->load());
  EXPECT_THAT(err.str(), StartsWith("usage: vextrel-meld "));
  EXPECT_THAT(err.str(), HasSubstr("vextrel-meld: error: --clips-dir is required\n"));
}

TEST_F(HelperMain, FailedLinkEndsWithStatusOne) {
  start_status = 500;
  EXPECT_EQ(run({"--clips-dir", (dir / "clips").string()}), 1);
  // The start request failed, so there was no code to show: nothing reaches the console, and the
  // reason goes to the error stream.
  EXPECT_THAT(lines, ::testing::IsEmpty());
  EXPECT_THAT(err.str(), HasSubstr("500"));
  EXPECT_FALSE(store->load());
}

TEST_F(HelperMain, LongClipNoteAndFolderWatchOnlyWithoutHotkey) {
  link();
  // A combination the listener refuses, whatever display the tests run on.
  EXPECT_EQ(run({"--clips-dir", (dir / "clips").string(), "--seconds", "200", "--hotkey",
                 "<ctrl>+<nosuchkey>"}),
            0);
  // Two limits apply in turn: the parser cuts 200 to 120, then main notes that Meld records at
  // most 90. The size is asserted first because the lines below index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Note: Meld records at most 90s; using 90s");
  EXPECT_THAT(lines[1], StartsWith("Vextrel: global hotkey unavailable ("));
  EXPECT_THAT(lines[1], ::testing::EndsWith("); folder-watch mode only (use Meld's clip hotkey)"));
  EXPECT_EQ(hits, 0);
  EXPECT_EQ(err.str(), "");
}

TEST_F(HelperMain, UnreadableClipFolderEndsWithStatusOne) {
  link();
  // A plain file at the folder's path makes the listing fail, which ends main with status 1; a
  // folder that does not exist yet is no error for the watch.
  write_file(dir / "clips", "a file, not a folder");
  EXPECT_EQ(run({"--clips-dir", (dir / "clips").string()}), 1);
  EXPECT_THAT(err.str(),
              StartsWith("Vextrel: can't read the clip folder " + (dir / "clips").string()));
}

// --- the Helper itself ---

// A helper on a temp clip folder. Jobs are recorded, not run; the sleep
// advances a fake clock and runs `on_sleep` so a test can change the folder.
struct HelperFixture : ::testing::Test {
  TempDir dir;
  fs::path clips = dir / "clips";
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::function<void()>> jobs;
  // Looked up at each sleep, so a test may replace it after make(). ws_factory and make_watch are
  // copied by make() and must be set before it.
  std::function<void()> on_sleep = [] {};
  double now = 100;
  std::atomic<int> sleeps{0};
  WebSocketFactory ws_factory;
  RescanGate::WatchFactory make_watch;  // default: the clip folder's own notices

  std::unique_ptr<Helper> make(HelperArgs a = {}) {
    a.clips_dir = clips.string();
    a.api = "http://127.0.0.1:9";  // never asked: jobs do not run here
    HelperDeps deps;
    deps.out = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    // The clock moves before the hook runs, so a change made in on_sleep happens at the end of the
    // simulated wait, just before the helper looks again.
    deps.sleep = [this](double s) {
      ++sleeps;
      now += s;
      on_sleep();
    };
    deps.clock = [this] { return now; };
    deps.ws_factory = ws_factory;
    deps.make_watch = make_watch;
    // Keeps the job instead of starting it, so the size of jobs is the number of clips taken.
    deps.start_thread = [this](std::function<void()> job) {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    };
    Vextrel::Options o;
    o.api = a.api;
    o.store = std::make_shared<TokenStore>((dir / "device.json").string());
    o.root = (dir / "library").string();
    o.log = deps.out;
    return std::make_unique<Helper>(a, std::make_shared<Vextrel>(o), nullptr, deps);
  }
  std::string path(const std::string& name) const { return (clips / name).string(); }
  // Returns a copy made under the lock, since a press on another thread may be adding lines.
  std::vector<std::string> said() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

TEST_F(HelperFixture, PrefsHoldOnlyGivenValues) {
  HelperArgs a;
  a.layout = "split";
  a.font = "Inter";
  EXPECT_EQ(dump_line(make(a)->prefs()), R"({"layout": "split", "font": "Inter"})");
  EXPECT_EQ(make()->prefs(), Json::object());
}

TEST_F(HelperFixture, WatchPicksUpSettledNewClipsOnce) {
  // Written before make(), so the helper counts it as known and gives it no look.
  write_file(clips / "old.mp4", "there before the helper");
  auto h = make();
  EXPECT_TRUE(h->known(path("old.mp4")));

  write_file(clips / "done.mp4", "complete");
  write_file(clips / "empty.mkv", "");
  write_file(clips / "growing.mov", "1");
  write_file(clips / "vanishing.mp4", "x");
  write_file(clips / "notes.txt", "not a video");
  // Runs in each of the four looks, so growing.mov is bigger at the end of its own look in
  // whatever order the files are visited. Removing vanishing.mp4 again in a later look does
  // nothing.
  on_sleep = [&] {
    std::ofstream(clips / "growing.mov", std::ios::app) << "more";
    fs::remove(clips / "vanishing.mp4");
  };
  h->watch_once();
  EXPECT_THAT(said(), ElementsAre("Vextrel: new Meld clip " + path("done.mp4")));
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(sleeps, 4);  // one 2-second look for each unknown video file
  EXPECT_TRUE(h->known(path("done.mp4")));
  // A clip that is still growing must stay unknown, or no later pass would pick it up.
  EXPECT_FALSE(h->known(path("growing.mov")));
  EXPECT_FALSE(h->known(path("empty.mkv")));

  // Once it stops growing it is taken; known files are never looked at again.
  on_sleep = [] {};
  sleeps = 0;
  h->watch_once();
  EXPECT_EQ(said().back(), "Vextrel: new Meld clip " + path("growing.mov"));
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(sleeps, 2);  // growing.mov and empty.mkv
  h->watch_once();
  EXPECT_EQ(jobs.size(), 2u);
}

TEST_F(HelperFixture, WatchListsTheFolderWhileAClipGrowsAndOnceAMinuteWithoutNotices) {
  // Notices of another folder: the clip folder's changes are never noticed.
  TempDir decoy;
  make_watch = [&](const std::string&) {
    return std::make_unique<FolderWatch>(decoy.path().string());
  };
  write_file(clips / "old.mp4", "there before the helper");
  auto h = make();
  write_file(clips / "growing.mov", "1");
  on_sleep = [&] { std::ofstream(clips / "growing.mov", std::ios::app) << "more"; };
  h->watch_once();  // the first pass lists the folder; the clip grows during its look
  EXPECT_TRUE(jobs.empty());
  on_sleep = [] {};
  h->watch_once();  // listed again although nothing was noticed: the clip was waiting
  EXPECT_THAT(said(), ElementsAre("Vextrel: new Meld clip " + path("growing.mov")));
  const double listed = now - WATCH_EVERY;  // when that listing began, before its look

  // A clip the notices missed waits for the listing a minute after the last one.
  write_file(clips / "missed.mp4", "complete");
  // In numbers: the first pass starts at 100 and its look ends at 102, the second lists at 102 and
  // ends at 104, so listed is 102. The loop passes at 106, 108 and so on to 160 without listing,
  // and the pass at 162 is the first to see missed.mp4; its look ends at 164.
  for (now += WATCH_EVERY; now < listed + FULL_RESCAN_EVERY; now += WATCH_EVERY) {
    h->watch_once();
    ASSERT_EQ(jobs.size(), 1u) << now - listed;
  }
  h->watch_once();
  EXPECT_EQ(said().back(), "Vextrel: new Meld clip " + path("missed.mp4"));
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(now, listed + FULL_RESCAN_EVERY + WATCH_EVERY);
}

TEST_F(HelperFixture, AnEmptyFileIsNotLookedAtOnEveryPassButTakenOnceItGrows) {
  auto h = make();
  write_file(clips / "empty.mkv", "");
  h->watch_once();  // a look at it: still 0 bytes after WATCH_EVERY seconds
  EXPECT_EQ(sleeps, 1);
  // Five passes add only ten seconds to the clock, well short of the minute after which the folder
  // is listed without a notice.
  for (int pass = 0; pass < 5; ++pass) {
    now += WATCH_EVERY;
    h->watch_once();
  }
  EXPECT_EQ(sleeps, 1);  // the folder was not listed again
  EXPECT_TRUE(jobs.empty());

  std::ofstream(clips / "empty.mkv", std::ios::app) << "a clip after all";
  h->watch_once();  // the change is noticed; the file keeps its new size over the look
  EXPECT_EQ(sleeps, 2);
  EXPECT_THAT(said(), ElementsAre("Vextrel: new Meld clip " + path("empty.mkv")));
  EXPECT_EQ(jobs.size(), 1u);
}

TEST_F(HelperFixture, WatchWithoutClipFolderFindsNothingAndReportsAnUnreadableOne) {
  auto h = make();  // the folder does not exist yet
  h->watch_once();
  EXPECT_THAT(said(), ::testing::IsEmpty());
  write_file(clips, "now a file");
  h->watch_once();
  h->watch_once();  // the same problem is said once
  EXPECT_EQ(said().size(), 1u);
  EXPECT_THAT(said()[0],
              StartsWith("Vextrel: can't read the clip folder " + clips.string() + " ("));
}

// A Meld whose record command always succeeds; counts its connections.
WsServer::Script fine_meld() {
  // The loop has no exit of its own; it ends when recv or send throws, as when the connection is
  // gone.
  return [](WsPeer& peer) {
    for (;;) {
      const Json request = parse_json(peer.recv());
      Json data = nullptr;
      // This request is answered with the object's method list, from which the helper learns that
      // sendCommandWithArgs exists. Other requests get null data, which is enough for the record
      // command to count as done.
      if (request["type"] == 3) {
        data = parse_json(R"({"meld": {"methods": [["sendCommandWithArgs", 7]]}})");
      }
      // The answer repeats the request's id, which ties it to the call that is waiting.
      peer.send(dump_line({{"type", 10}, {"id", request["id"]}, {"data", data}}));
    }
  };
}

TEST_F(HelperFixture, PressWithoutMeldSaysSoAndTriesAgainNextTime) {
  WsServer meld(fine_meld());
  std::vector<std::string> asked;
  ws_factory = [&](const std::string& url) -> std::shared_ptr<WebSocket> {
    asked.push_back(url);
    if (asked.size() == 1) {
      return WebSocketConnection::connect(
          "ws://127.0.0.1:" + std::to_string(testing::refused_port()), std::chrono::seconds(5));
    }
    return WebSocketConnection::connect(meld.url(), std::chrono::seconds(5));
  };
  HelperArgs a;
  a.host = "meld.local";
  a.port = 4455;
  auto h = make(a);
  h->trigger();
  ASSERT_EQ(said().size(), 1u);
  EXPECT_THAT(said()[0], StartsWith("Vextrel: couldn't reach Meld's WebSocket ("));
  EXPECT_THAT(
      said()[0],
      ::testing::EndsWith("); press Meld's own clip hotkey, the folder watcher will pick it up"));
  // A failed press must clear the busy state, or the next one would be turned away as still
  // saving.
  EXPECT_FALSE(h->busy());

  // The next press builds a new channel; Meld answers, but no file comes.
  h->trigger();
  EXPECT_THAT(asked, ElementsAre("ws://meld.local:4455", "ws://meld.local:4455"));
  EXPECT_EQ(said().back(), "Vextrel: no new clip appeared in " + clips.string());
  // The failed press did not sleep, so the whole 60 seconds belong to the second one.
  EXPECT_EQ(now, 100 + 60);  // the wait ran its 60 seconds on the fake clock
  EXPECT_FALSE(h->busy());
  EXPECT_TRUE(jobs.empty());
  meld.stop();
  EXPECT_EQ(meld.received().back(),
            R"({"type": 6, "object": "meld", "method": "sendCommandWithArgs", )"
            R"("args": ["meld.recordClip", [60]], "id": 2})");
}

TEST_F(HelperFixture, PressTakesTheNewClipAndTheWatchLeavesItAlone) {
  WsServer meld(fine_meld());
  ws_factory = [&](const std::string&) -> std::shared_ptr<WebSocket> {
    return WebSocketConnection::connect(meld.url(), std::chrono::seconds(5));
  };
  write_file(clips / "old.mp4", "old");
  HelperArgs a;
  a.seconds = 120;
  auto h = make(a);
  // Meld writes its clip while the press waits: growing for two scans, then final.
  int scans = 0;
  // new.mp4 first appears during the wait, after the press has noted what was there, and its size
  // changes in the first two sleeps. The press has to see it stop growing before it takes it.
  on_sleep = [&] {
    ++scans;
    if (scans <= 2) std::ofstream(clips / "new.mp4", std::ios::app) << "part";
  };
  h->trigger();
  EXPECT_TRUE(h->known(path("new.mp4")));
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_THAT(said(), ::testing::IsEmpty());
  on_sleep = [] {};
  // The press has already entered the clip as known, so the watch starts no second job for it.
  h->watch_once();
  EXPECT_EQ(jobs.size(), 1u);
  // Its job has not even started; the next press is taken all the same.
  h->trigger();
  // Busy covers the wait for the file, not the job: this press goes through the full wait and
  // reports that nothing new came.
  EXPECT_THAT(said(), ElementsAre("Vextrel: no new clip appeared in " + clips.string()));
  meld.stop();
  // 120 seconds asked of the helper, 90 of Meld.
  EXPECT_THAT(meld.received().back(), HasSubstr(R"("args": ["meld.recordClip", [90]])"));
}

TEST_F(HelperFixture, SecondPressWhileWaitingIsTurnedAwayAndTheWatchPauses) {
  WsServer meld(fine_meld());
  ws_factory = [&](const std::string&) -> std::shared_ptr<WebSocket> {
    return WebSocketConnection::connect(meld.url(), std::chrono::seconds(5));
  };
  auto h = make();
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool waiting = false, release = false;
  // Holds the first press inside its wait. wait_for gives up gate_mutex while blocked, so the test
  // thread can get in to set release; once that is set, later sleeps pass straight through. The
  // 30-second limit keeps a failing test from hanging.
  on_sleep = [&] {
    std::unique_lock lock(gate_mutex);
    waiting = true;
    gate.notify_all();
    gate.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
  };
  std::thread first([&] { h->trigger(); });
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(30), [&] { return waiting; }));
  }
  EXPECT_TRUE(h->busy());
  // Created while the first press waits, so that press may claim it as its own clip.
  write_file(clips / "meanwhile.mp4", "x");
  const int before = sleeps;
  h->watch_once();  // returns at once while a press waits
  // An unchanged count shows that the watch gave the new file no look; taking it here would rob
  // the waiting press of its clip.
  EXPECT_EQ(sleeps, before);
  h->trigger();
  EXPECT_THAT(said(), ElementsAre("Vextrel: still saving the previous clip"));
  {
    std::lock_guard lock(gate_mutex);
    release = true;
    gate.notify_all();
  }
  // Joined before busy() and jobs are read, so the first press has finished with both.
  first.join();
  EXPECT_FALSE(h->busy());
  EXPECT_EQ(jobs.size(), 1u);  // the first press found meanwhile.mp4
  EXPECT_TRUE(h->known(path("meanwhile.mp4")));
}

}  // namespace
}  // namespace vextrel::meld
