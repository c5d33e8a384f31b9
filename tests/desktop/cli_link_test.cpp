#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "desktop/cli_link_fixture.h"
#include "support/device_service.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"
#include "vextrel_client/linking.h"
#include "vextrel_client/unicode.h"
#include "vextrel_desktop/cli.h"
#include "vextrel_desktop/unreachable.h"

namespace vextrel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::DeviceService;
using testing::FakeTime;
using testing::Reply;
using testing::TempDir;

TEST_F(CliLinkTest, AlreadyLinkedSaysSoAtOnce) {
  // The record is in place before the command runs, so it can report the login from the file
  // without asking the service for a code.
  TokenStore(device_file).save(*DeviceRecord::from_json(ANA));
  EXPECT_EQ(link({"--link"}), std::make_pair(0, std::vector<std::string>{LINKED_ANA}));
  EXPECT_TRUE(svc.start_requests().empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(CliLinkTest, CodeThenLinked) {
  for (bool no_browser : {false, true}) {
    // Without this, the second pass would find the record saved by the first and report "linked"
    // at once, with no code event.
    std::filesystem::remove(device_file);
    opened.clear();
    svc.script_start({Reply::json(svc.authorization("AB-CD"))});
    // The pending reply only means that nobody has confirmed the code yet: the command polls again
    // and adds no event line for it.
    svc.script_poll({Reply::error(400, "authorization_pending"), Reply::json(ANA)});
    std::vector<std::string> argv = {"--link", "--save-dir", tmp.path().string()};
    if (no_browser) argv.push_back("--no-browser");

    EXPECT_EQ(link(argv),
              std::make_pair(0, std::vector<std::string>{code_event("AB-CD"), LINKED_ANA}));
    EXPECT_EQ(opened, no_browser ? std::vector<std::string>{}
                                 : std::vector<std::string>{svc.link_for("AB-CD")});
    EXPECT_EQ(testing::read_file(device_file), dump_line(ANA));
  }
  // The name is cut to 60 characters, so a long host name loses its end. The loop covers the start
  // requests of both passes.
  const Json name = first_chars("OBS on " + host_name(), 60);
  for (const auto& body : svc.start_requests()) EXPECT_EQ(body, Json({{"name", name}}));
}

TEST_F(CliLinkTest, RefusedCodeBringsAFreshCodeEventButNoSecondBrowser) {
  // An authorization without its user_code has nothing to show the user, so it leaves no event
  // line: the expected lines go from AAA straight to BBB.
  Json no_user_code = svc.authorization("CCC");
  no_user_code.erase("user_code");
  svc.script_start({Reply::json(svc.authorization("AAA")), Reply::json(no_user_code),
                    Reply::json(svc.authorization("BBB"))});
  svc.script_poll(
      {Reply::error(403, "access_denied"), Reply::error(400, "expired_token"), Reply::json(ANA)});

  EXPECT_EQ(link({"--link"}),
            std::make_pair(
                0, std::vector<std::string>{code_event("AAA"), code_event("BBB"), LINKED_ANA}));
  // Only the first code opens a browser page; the later one is announced by its event alone.
  EXPECT_EQ(opened, std::vector<std::string>{svc.link_for("AAA")});
}

TEST_F(CliLinkTest, UnreachableServiceIsToldOnceAndEndsWithTheErrorAfterEightRequests) {
  const std::string api = "http://127.0.0.1:" + std::to_string(testing::refused_port());
  const std::string told =
      dump_line(Json({{"event", "log"}, {"message", unreachable_notice(api)}}));
  // The client is made here because the one link() makes by default would talk to the running
  // service.
  auto client = make_client(api, device_file);
  EXPECT_EQ(link({"--link", "--no-browser"}, client),
            std::make_pair(1, std::vector<std::string>{told, GAVE_UP}));
  // The wait doubles from 5 to 40 seconds and is then held at 60, where doubling would give 80.
  // The eight waits add up to 315 seconds of fake time.
  EXPECT_EQ(time.sleeps, (std::vector<double>{5, 10, 20, 40, 60, 60, 60, 60}));
}

TEST_F(CliLinkTest, RecordThatCannotBeSavedEndsWithAnError) {
  svc.script_start({Reply::json(svc.authorization("AAA"))});
  svc.script_poll({Reply::json(ANA)});
  for (const auto& path : testing::unwritable_file_paths(tmp, "device.json")) {
    auto [status, lines] = link({"--link", "--no-browser"}, make_client(svc.url(), path.string()));
    EXPECT_EQ(status, 1) << path;
    // Stops the test here if a line is missing, since the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u) << path;
    EXPECT_EQ(lines[0], code_event("AAA"));
    Json last = parse_json(lines[1]);
    EXPECT_EQ(last["event"], "error");
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(last["error"].get<std::string>().rfind("could not save the device record: ", 0), 0u)
        << lines[1];
  }
}

}  // namespace
}  // namespace vextrel::desktop
