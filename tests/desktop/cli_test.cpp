/*
 * Checks the headless command line at two levels. The in-process tests call run() or parse_args()
 * directly, with a client on a temporary folder and a loopback server, and compare the printed
 * JSON lines and the return code. The program tests start the built binary with a home folder of
 * its own and look at its exit status, its output and the files it leaves. State carries over
 * within a test: a device record or library left by one call is what the next call finds, so the
 * order of calls matters.
 */
#include "vextrel_desktop/cli.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <sstream>

#include "support/http_server.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_platform/process.h"
#include "vextrel_desktop/app.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using vextrel::testing::LoopbackHttpServer;
using vextrel::testing::TempDir;

// Member order matters: `dir` comes first because the path of `store` is built from it, and it is
// destroyed last. The server listens only once a test calls http.start(); tests that need no
// service pass a loopback address on port 1 instead.
struct HeadlessFixture : ::testing::Test {
  TempDir dir;
  LoopbackHttpServer http;
  // Shared by each client that client() builds, so a link or a revocation in one run_cli call is
  // seen by the next, although the client itself is new.
  std::shared_ptr<TokenStore> store = std::make_shared<TokenStore>((dir / "device.json").string());

  std::shared_ptr<Vextrel> client(const std::string& api) {
    Vextrel::Options o;
    o.api = api;
    o.store = store;
    o.root = (dir / "lib").string();
    o.log = [](const std::string&) {};
    return std::make_shared<Vextrel>(o);
  }
  // Returns the printed text unparsed, so that a test can pin key order, spacing and the closing
  // newline as well as the values.
  std::pair<int, std::string> run_cli(std::vector<std::string> argv, const std::string& api) {
    std::ostringstream out;
    CliDeps deps;
    deps.client = client(api);
    deps.out = &out;
    int rc = run(argv, deps);
    return {rc, out.str()};
  }
  void link() { store->save(parse_json(R"({"device_token": "tok", "login": "ana"})")); }
};

TEST_F(HeadlessFixture, StatusReportsEachCase) {
  int me_status = 200;
  // The handler captures `me_status` by reference, so the test changes the service's answer
  // between calls without registering it again. A 503 is sent with no body.
  http.server().Get("/api/addon/me", [&](const httplib::Request&, httplib::Response& res) {
    res.status = me_status;
    if (me_status == 200)
      res.set_content(
          R"({"login": "ana", "layout": "split", "layouts": ["split", "fit"], "limits": {"max_bytes": 10}, "other": 1})",
          "application/json");
    if (me_status == 401) res.set_content(R"({"error": "revoked"})", "application/json");
  });
  http.start();

  // The server would answer 200 here; without a saved device record the result is still "linked":
  // false, and that is no failure (exit status 0).
  EXPECT_EQ(run_cli({"--status"}, http.url()),
            std::make_pair(0, std::string("{\"event\": \"status\", \"linked\": false}\n")));

  link();
  // The event has a fixed set of keys: "style", "font", "styles" and "fonts" are absent from the
  // reply and come out as null, while the unknown "other" is dropped.
  EXPECT_EQ(
      run_cli({"--status"}, http.url()).second,
      R"({"event": "status", "linked": true, "login": "ana", "layout": "split", "style": null, "font": null, "layouts": ["split", "fit"], "styles": null, "fonts": null, "limits": {"max_bytes": 10}})"
      "\n");

  me_status = 503;
  // The 503 carries no login, so "ana" can only come from the saved record. A refused connection
  // below must give the same line.
  EXPECT_EQ(run_cli({"--status"}, http.url()).second,
            "{\"event\": \"status\", \"linked\": true, \"login\": \"ana\", \"offline\": true}\n");
  auto refused = "http://127.0.0.1:" + std::to_string(vextrel::testing::refused_port());
  EXPECT_EQ(run_cli({"--status"}, refused),
            std::make_pair(0, std::string("{\"event\": \"status\", \"linked\": true, \"login\": "
                                          "\"ana\", \"offline\": true}\n")));

  // Revoked: reported once, and the device record is gone afterwards.
  me_status = 401;
  EXPECT_EQ(run_cli({"--status"}, http.url()),
            std::make_pair(0, std::string("{\"event\": \"status\", \"linked\": false, \"error\": "
                                          "\"revoked\"}\n")));
  EXPECT_FALSE(fs::exists(dir / "device.json"));
  // With the record gone, the same 401 answer no longer matters: the line has no "error" and
  // equals that of a device that was never linked.
  EXPECT_EQ(run_cli({"--status"}, http.url()).second,
            "{\"event\": \"status\", \"linked\": false}\n");
}

TEST_F(HeadlessFixture, RecentListsTheTenNewestClips) {
  // The first call runs before `lib` exists: it prints an empty list and leaves the three library
  // folders behind.
  auto [rc, out] = run_cli({"--recent"}, "http://127.0.0.1:1");
  EXPECT_EQ(rc, 0);
  fs::path formatted = dir / "lib" / "Vextrel" / "formatted";
  EXPECT_EQ(out,
            "{\"event\": \"recent\", \"folder\": \"" + formatted.string() + "\", \"items\": []}\n");
  for (const char* sub : {"raw", "formatted", "pending"})
    EXPECT_TRUE(fs::is_directory(dir / "lib" / "Vextrel" / sub));

  // Times are set by hand, ten seconds apart and starting an hour ago, so the order does not
  // depend on how fast the files are written. clip11 (+110 s) is the newest and clip2 (+20 s) the
  // tenth; clip1 and clip0 drop out.
  auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 12; ++i) {
    // The newest clip gets an upper-case extension, which must be listed like the others.
    std::string name = "clip" + std::to_string(i) + (i == 11 ? ".MP4" : ".mp4");
    vextrel::testing::write_file(formatted / name, "x");
    fs::last_write_time(formatted / name, base + std::chrono::seconds(i * 10));
  }
  // These keep the current time, so they are newer than each clip: if one were accepted, it would
  // push clip11 from first place.
  for (const char* other : {"late.mp4.part", "late.json", "late.mov"}) {
    vextrel::testing::write_file(formatted / other, "x");
  }
  fs::create_directory(formatted / "folder.mp4");
  fs::create_symlink(formatted / "clip0.mp4", formatted / "link.mp4");
  // A link without a target has no time to read; the listing must get past it and still return ten
  // items.
  fs::create_symlink(formatted / "missing.mp4", formatted / "dangling.mp4");

  Json event = parse_json(run_cli({"--recent"}, "http://127.0.0.1:1").second);
  ASSERT_EQ(event["items"].size(), 10u);
  EXPECT_EQ(event["items"][0]["name"], "clip11.MP4");
  EXPECT_EQ(event["items"][0]["path"], (formatted / "clip11.MP4").string());
  EXPECT_TRUE(event["items"][0]["mtime"].is_number_integer());
  std::vector<std::string> names;
  for (const auto& item : event["items"]) names.push_back(item["name"]);
  EXPECT_EQ(names.back(), "clip2.mp4");
  for (const auto& name : names) EXPECT_NE(name, "link.mp4");  // link follows clip0: too old
}

TEST_F(HeadlessFixture, UnlinkAlwaysSucceeds) {
  EXPECT_EQ(run_cli({"--unlink"}, "http://127.0.0.1:1"),
            std::make_pair(0, std::string("{\"event\": \"unlinked\"}\n")));
  link();
  // Options that belong to other commands are accepted on either side of --unlink and do not
  // change its result.
  EXPECT_EQ(run_cli({"--save-dir", "x", "--unlink", "--seconds", "5"}, "http://127.0.0.1:1").first,
            0);
  EXPECT_FALSE(fs::exists(dir / "device.json"));
}

TEST_F(HeadlessFixture, UnusableLibraryRootEndsInAnErrorEvent) {
  // A plain file in place of the root folder makes creating the library fail even for root, which
  // a permission bit would not.
  vextrel::testing::write_file(dir / "lib", "a file where the library should be");
  auto [rc, out] = run_cli({"--recent"}, "http://127.0.0.1:1");
  EXPECT_EQ(rc, 1);
  Json event = parse_json(out);
  EXPECT_EQ(event["event"], "error");
  EXPECT_TRUE(event["error"].is_string());
}

TEST(HeadlessEntry, ParsesTheValueFormOfOptions) {
  // "--process=FILE" alone does not pick the headless role, but once in it the
  // parser accepts the form.
  auto args = parse_args({"--process=/x", "--seconds", "9"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->command, "--process");
  EXPECT_EQ(args->process_file, "/x");
  EXPECT_EQ(args->seconds, 9);
}

TEST(HeadlessEntry, SecondsArePlainDecimalWholeNumbersAndTheLastOptionWins) {
  struct Case {
    std::vector<std::string> extra;
    std::optional<int> seconds;  // nothing: a usage error
  } cases[] = {
      {{"--seconds", "030"}, 30},  // leading zeros are decimal
      {{"--seconds", "090"}, 90},
      {{"--seconds", "+45"}, 45},
      {{"--seconds", "-5"}, -5},               // clamped to 10 by --process
      {{"--seconds", "3000000000"}, INT_MAX},  // clamped, not refused
      {{"--seconds", "-99999999999999999999999"}, INT_MIN},
      {{"--seconds", "0x1E"}, std::nullopt},
      {{"--seconds", ""}, std::nullopt},
      {{"--seconds", " 5"}, std::nullopt},
      {{"--seconds", "1e2"}, std::nullopt},
      {{"--seconds", "+"}, std::nullopt},
      {{"--seconds", "5", "--seconds", "70"}, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    std::vector<std::string> argv = {"--status"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto args = parse_args(argv);
    // Stops the test on a mismatch, so `*c.seconds` below is read only when both sides hold a
    // value.
    ASSERT_EQ(args.has_value(), c.seconds.has_value());
    if (args) {
      EXPECT_EQ(args->seconds, *c.seconds);
    }
  }

  // A repeated --process counts as an option given twice, not as two commands, so "/b" replaces
  // "/a".
  auto args = parse_args({"--process", "/a", "--layout", "a", "--save-dir", "/x", "--layout", "b",
                          "--save-dir", "/y", "--scene", "s", "--scene", "t", "--process", "/b",
                          "--no-browser", "--no-browser"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->process_file, "/b");
  EXPECT_EQ(args->layout, "b");
  EXPECT_EQ(args->save_dir, "/y");
  EXPECT_EQ(args->scene, "t");
  EXPECT_TRUE(args->no_browser);
  EXPECT_FALSE(parse_args({"--status", "--link"}));  // two commands stay an error
}

// The built program, run as the OBS plugin runs it.
struct ProgramFixture : ::testing::Test {
  TempDir home;
  ProcessResult vextrel(std::vector<std::string> args) {
    std::vector<std::string> argv = {
        (vextrel::testing::binary_dir() / "desktop" / "Vextrel").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.timeout = 30;
    // HOME moves both the configuration and the library into the temporary folder. PATH is not
    // overridden, so a change made to it in the test process reaches the program; the priority
    // test relies on that.
    o.env_overrides = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=",
                       "DBUS_SESSION_BUS_ADDRESS=", "VEXTREL_API=http://127.0.0.1:1",
                       "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
    return run_process(argv, o);
  }
};

TEST_F(ProgramFixture, UsageErrorsExitTwoWithNothingOnStandardOutput) {
  // Covers two commands at once, an unknown option, seconds that are not a whole number, and a
  // missing value. Standard output must stay empty because callers read it as events.
  std::vector<std::vector<std::string>> cases = {
      {"--status", "--recent"},         {"--status", "--bogus"}, {"--status", "--seconds", "x"},
      {"--status", "--seconds", "1.5"}, {"--process"},           {"--status", "--layout"},
  };
  for (const auto& args : cases) {
    auto r = vextrel(args);
    EXPECT_EQ(r.exit_code, 2) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_NE(r.err, "") << args[1];
  }
}

TEST_F(ProgramFixture, StatusOnANewHome) {
  auto r = vextrel({"--status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"event\": \"status\", \"linked\": false}\n");
  EXPECT_TRUE(fs::is_directory(home / ".config" / "Vextrel"));

  auto recent = vextrel({"--recent"});
  EXPECT_EQ(recent.exit_code, 0);
  EXPECT_TRUE(fs::is_directory(home / "Videos" / "Vextrel" / "pending"));
}

// The headless --process runs its FFmpeg at the idle priority (nice 19, SCHED_IDLE = 5)
// unless the settings file turns that off (Linux: stand-in tools record what they ran at).
TEST_F(ProgramFixture, ProcessRunsFfmpegAtLowPriorityUnlessTheSettingsTurnItOff) {
  // The program inherits the priority of the test process. If that were already "19 5", the two
  // cases below could not be told apart.
  const std::string own = vextrel::testing::own_nice_and_policy();
  ASSERT_NE(own, "19 5") << "this test needs to run at a normal priority";
  const fs::path clip = home / "replay.mp4";
  vextrel::testing::make_clip(clip, 3);
  // Linked, so that the command gets as far as saving the raw clip (the service is absent).
  vextrel::testing::write_file(home / ".config" / "Vextrel" / "device.json",
                               R"({"device_token": "tok-1", "login": "tester"})");
  struct Case {
    std::string settings;  // the settings file; empty for none
    std::string priority;
  } cases[] = {{"", "19 5"}, {R"({"low_priority_encoding": false})", own}};
  for (const auto& c : cases) {
    // New for each case, so the log holds only the lines of this run.
    TempDir tools;
    vextrel::testing::write_priority_recorder(tools.path(), "ffmpeg", "/usr/bin/ffmpeg",
                                              tools / "log");
    vextrel::testing::write_priority_recorder(tools.path(), "ffprobe", "/usr/bin/ffprobe",
                                              tools / "log");
    // Removes the settings left by the case before; the first case needs the file to be absent.
    fs::remove(home / ".config" / "Vextrel" / "desktop.json");
    if (!c.settings.empty())
      vextrel::testing::write_file(home / ".config" / "Vextrel" / "desktop.json", c.settings);
    // The recorders come first in the search path, ahead of the real tools.
    vextrel::testing::ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
    vextrel({"--process", clip.string(), "--seconds", "30", "--no-browser"});
    const std::string log = vextrel::testing::read_file_or_empty(tools / "log");
    // Shows that the recorders were really used; with an empty log the loop below would pass
    // without checking a line.
    EXPECT_NE(log.find("ffprobe "), std::string::npos) << c.settings;  // the replay's probe
    std::istringstream lines(log);
    // Each line is a tool name followed by its nice value and policy: "ffprobe 19 5" is cut after
    // the first space and leaves "19 5".
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(line.substr(line.find(' ') + 1), c.priority) << c.settings << ": " << line;
  }
}

TEST_F(ProgramFixture, WithoutACommandFlagTheDesktopRoleRuns) {
  // The tray application cannot start here (no display); what matters is that
  // the headless interface did not take the call.
  auto r = vextrel({"--background"});
  // The exit status is left unchecked, since it depends on how the start without a display ends.
  EXPECT_EQ(r.out.find("\"event\""), std::string::npos);
}

}  // namespace
}  // namespace vextrel::desktop
