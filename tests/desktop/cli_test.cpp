/*
 * Checks the headless commands --status, --recent and --unlink, the option parser, and the exit
 * status of the built program on usage errors. HeadlessFixture calls run in the test process with
 * a fresh client for each call, while the token store and the library folder stay the same, so
 * what one call saves or deletes is seen by the next. The parser tests call parse_args directly.
 * ProgramFixture starts the real program instead, because its separate standard output and
 * standard error are what those tests compare.
 */
#include "vextrel_desktop/cli.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <sstream>

#include "desktop/cli_program_fixture.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "vextrel_platform/process.h"
#include "vextrel_desktop/app.h"
#include "vextrel_platform/line_end.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using vextrel::testing::LoopbackHttpServer;
using vextrel::testing::TempDir;

// The end of an event line: the system's text line end (CR LF on Windows).
const std::string EOL(TEXT_LINE_END);

// The order of the members matters: the store's path is built from dir, so dir has to be declared
// before it.
struct HeadlessFixture : ::testing::Test {
  TempDir dir;
  LoopbackHttpServer http;
  std::shared_ptr<TokenStore> store = std::make_shared<TokenStore>((dir / "device.json").string());

  // Each call makes a new client around the shared store, so a run learns about the link from the
  // store, as a newly started program would.
  std::shared_ptr<Vextrel> client(const std::string& api) {
    Vextrel::Options o;
    o.api = api;
    o.store = store;
    o.root = (dir / "lib").string();
    // Log lines are dropped, so they cannot reach the test's console.
    o.log = [](const std::string&) {};
    return std::make_shared<Vextrel>(o);
  }
  std::pair<int, std::string> run_cli(std::vector<std::string> argv, const std::string& api) {
    std::ostringstream out;
    CliDeps deps;
    deps.client = client(api);
    deps.out = &out;
    int rc = run(argv, deps);
    return {rc, out.str()};
  }
  // Saves a fixed device record, after which later runs count as linked until the record is
  // removed.
  void link() { store->save(*DeviceRecord::from_json(parse_json(R"({"device_token": "tok", "login": "ana"})"))); }
};

TEST_F(HeadlessFixture, StatusReportsEachCase) {
  // The handler captures this variable by reference, so assigning to it between runs changes the
  // answer without touching the running server.
  int me_status = 200;
  http.server().Get("/api/addon/me", [&](const httplib::Request&, httplib::Response& res) {
    res.status = me_status;
    if (me_status == 200)
      res.set_content(
          R"({"login": "ana", "layout": "split", "layouts": ["split", "fit"], "limits": {"max_bytes": 10}, "other": 1})",
          "application/json");
    if (me_status == 401) res.set_content(R"({"error": "revoked"})", "application/json");
  });
  http.start();

  // The server would answer 200 here, so "linked": false comes from the missing device record.
  EXPECT_EQ(run_cli({"--status"}, http.url()),
            std::make_pair(0, "{\"event\": \"status\", \"linked\": false}" + EOL));

  link();
  // The event has a fixed set of fields: style, styles, font and fonts, which the answer lacks,
  // are printed as null, and the unknown field "other" is left out.
  EXPECT_EQ(
      run_cli({"--status"}, http.url()).second,
      R"({"event": "status", "linked": true, "login": "ana", "layout": "split", "style": null, "font": null, "layouts": ["split", "fit"], "styles": null, "fonts": null, "limits": {"max_bytes": 10}})" +
          EOL);

  // A server error and a refused connection are both reported as offline. The device stays linked,
  // since neither says that the token was rejected.
  me_status = 503;
  EXPECT_EQ(run_cli({"--status"}, http.url()).second,
            "{\"event\": \"status\", \"linked\": true, \"login\": \"ana\", \"offline\": true}" + EOL);
  auto refused = "http://127.0.0.1:" + std::to_string(vextrel::testing::refused_port());
  EXPECT_EQ(run_cli({"--status"}, refused),
            std::make_pair(0, "{\"event\": \"status\", \"linked\": true, \"login\": "
                              "\"ana\", \"offline\": true}" +
                                  EOL));

  // Revoked: reported once, and the device record is gone afterwards.
  me_status = 401;
  EXPECT_EQ(run_cli({"--status"}, http.url()),
            std::make_pair(0, std::string("{\"event\": \"status\", \"linked\": false, \"error\": "
                                          "\"revoked\"}" +
                                          EOL)));
  EXPECT_FALSE(fs::exists(dir / "device.json"));
  // With the record deleted, the next run is an ordinary unlinked one and no longer carries the
  // "revoked" error.
  EXPECT_EQ(run_cli({"--status"}, http.url()).second,
            "{\"event\": \"status\", \"linked\": false}" + EOL);
}

TEST_F(HeadlessFixture, RecentListsTheTenNewestClips) {
  // This first run also creates the library folders, which the files written below need.
  auto [rc, out] = run_cli({"--recent"}, "http://127.0.0.1:1");
  EXPECT_EQ(rc, 0);
  fs::path formatted = dir / "lib" / "Vextrel" / "formatted";
  EXPECT_EQ(out,
            "{\"event\": \"recent\", \"folder\": " + dump_line(Json(formatted.string())) +
                ", \"items\": []}" + EOL);
  for (const char* sub : {"raw", "formatted", "pending"})
    EXPECT_TRUE(fs::is_directory(dir / "lib" / "Vextrel" / sub));

  // Times are set by hand, ten seconds apart from one hour ago, so the order does not depend on
  // how fast the files are written. clip11 is the newest; the ten newest are clip11 down to clip2,
  // and clip1 and clip0 fall out.
  auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 12; ++i) {
    // The newest clip has an upper-case extension, so a case-sensitive filter would lose the first
    // expected item.
    std::string name = "clip" + std::to_string(i) + (i == 11 ? ".MP4" : ".mp4");
    vextrel::testing::write_file(formatted / name, "x");
    fs::last_write_time(formatted / name, base + std::chrono::seconds(i * 10));
  }
  // These files keep their present time, an hour newer than the clips, so any that passed the name
  // filter would stand at the top of the list.
  for (const char* other : {"late.mp4.part", "late.json", "late.mov"}) {
    vextrel::testing::write_file(formatted / other, "x");
  }
  // A folder with a clip's name is just as new and has to be left out, since only files are clips.
  fs::create_directory(formatted / "folder.mp4");
  // Links, where the system makes them (not Wine, nor Windows without privilege).
  if (vextrel::testing::symlinks_supported(dir.path())) {
    fs::create_symlink(formatted / "clip0.mp4", formatted / "link.mp4");
    // The target does not exist, so reading this link's time fails; the listing has to go on
    // without it.
    fs::create_symlink(formatted / "missing.mp4", formatted / "dangling.mp4");
  }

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
            std::make_pair(0, "{\"event\": \"unlinked\"}" + EOL));
  link();
  // The other options are accepted beside --unlink and do not change the result, and success does
  // not need a reachable service.
  EXPECT_EQ(run_cli({"--save-dir", "x", "--unlink", "--seconds", "5"}, "http://127.0.0.1:1").first,
            0);
  EXPECT_FALSE(fs::exists(dir / "device.json"));
}

TEST_F(HeadlessFixture, UnusableLibraryRootEndsInAnErrorEvent) {
  // The library folders cannot be created beneath a plain file, so the command fails while it
  // prepares them.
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
    // Stops the test on a mismatch, so the dereference of c.seconds below happens only when a
    // number is expected.
    ASSERT_EQ(args.has_value(), c.seconds.has_value());
    if (args) {
      EXPECT_EQ(args->seconds, *c.seconds);
    }
  }

  // Repeating an option, or --process itself, replaces the earlier value: /b, b, /y and t remain.
  // That differs from giving two different commands, which is refused at the end.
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

TEST_F(ProgramFixture, UsageErrorsExitTwoWithNothingOnStandardOutput) {
  // The cases cover two commands at once, an unknown option, values that are not whole numbers,
  // and options whose value is missing.
  std::vector<std::vector<std::string>> cases = {
      {"--status", "--recent"},         {"--status", "--bogus"}, {"--status", "--seconds", "x"},
      {"--status", "--seconds", "1.5"}, {"--process"},           {"--status", "--layout"},
  };
  for (const auto& args : cases) {
    auto r = vextrel(args);
    EXPECT_EQ(r.exit_code, 2) << args[1];
    // A caller reads events from standard output, so a usage error must leave it empty and explain
    // itself on standard error.
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_NE(r.err, "") << args[1];
  }
}

}  // namespace
}  // namespace vextrel::desktop
