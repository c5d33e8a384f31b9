// --facecam: four fractions of the canvas, checked like the other options and sent with the
// clip to an account that offers the facecam layout.
#include <gtest/gtest.h>

#include <sstream>

#include "desktop/cli_program_fixture.h"
#include "support/clip_service.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_desktop/cli.h"

namespace vextrel::desktop {
namespace {

using vextrel::testing::FakeClipService;
using vextrel::testing::TempDir;
using vextrel::testing::TestClient;

TEST(HeadlessFacecam, ReadsFourFractionsAndTheLastOptionWins) {
  // The order is x, y, width, height. Here x + width is 0.75 + 0.25 = 1, so a box that just
  // touches the right edge is accepted.
  auto args = parse_args({"--process", "/x", "--facecam", "0.75,0.0333333,0.25,0.3"});
  ASSERT_TRUE(args);
  ASSERT_TRUE(args->facecam);
  EXPECT_DOUBLE_EQ(args->facecam->x, 0.75);
  EXPECT_DOUBLE_EQ(args->facecam->height, 0.3);
  // Both spellings, "--facecam=" and a separate argument, fill the same option. The first value
  // would give a width of 1, so 0.5 shows that the later one replaced it.
  args = parse_args({"--process=/x", "--facecam=0,0,1,1", "--facecam", "0,0,0.5,0.5"});
  ASSERT_TRUE(args && args->facecam);
  EXPECT_DOUBLE_EQ(args->facecam->width, 0.5);
  args = parse_args({"--process", "/x"});
  ASSERT_TRUE(args);
  EXPECT_FALSE(args->facecam);
  // In order: no value, three numbers, a box past the right edge (0.6 + 0.5 = 1.1), a negative x,
  // a width of zero, letters, five numbers, and blanks after the commas.
  for (const char* bad : {"", "0.1,0.1,0.5", "0.6,0,0.5,1", "-0.1,0,0.5,0.5", "0,0,0,1", "a,b,c,d",
                          "0,0,1,1,1", "0, 0, 1, 1"})
    EXPECT_FALSE(parse_args({"--process", "/x", "--facecam", bad})) << bad;
}

TEST_F(ProgramFixture, ABadFacecamIsAUsageError) {
  for (const char* bad : {"0.6,0,0.5,1", "x"}) {
    auto r = vextrel({"--process", "/x", "--facecam", bad});
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_NE(r.err.find("Vextrel: error: --facecam: "), std::string::npos) << r.err;
  }
  // With no value after it, the option is a usage error as well, and standard output, where event
  // lines go, stays empty.
  auto r = vextrel({"--process", "/x", "--facecam"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
}

TEST(HeadlessFacecam, TheProcessCommandSendsItWhenTheAccountOffersTheLayout) {
  FakeClipService service;
  TempDir src;
  vextrel::testing::write_file(src / "replay.mp4", "replay bytes");
  const Json offers = {{"login", "tester"}, {"layouts", {"split", "facecam"}}};
  const Json does_not = {{"login", "tester"}, {"layouts", {"split"}}};
  // The same command runs for both accounts and must succeed for both: an account without the
  // layout still gets the clip, only without the facecam parameter.
  for (const Json& account : {offers, does_not}) {
    service.set_me({200, account});
    TestClient t(service.url());
    std::ostringstream out;
    CliDeps deps;
    deps.client = t.shared();
    deps.out = &out;
    deps.ffmpeg = "";
    deps.sleep = t.sleep();
    EXPECT_EQ(
        run({"--process", (src / "replay.mp4").string(), "--facecam", "0.75,0.05,0.25,0.3"}, deps),
        0)
        << out.str();
    // The service outlives both passes, so back() picks the upload of this one. The commas of the
    // value travel percent-encoded as %2C.
    EXPECT_EQ(service.uploads().back().target,
              account == offers ? "/api/addon/clips?source=obs&facecam=0.75%2C0.05%2C0.25%2C0.3"
                                : "/api/addon/clips?source=obs");
  }
}

}  // namespace
}  // namespace vextrel::desktop
