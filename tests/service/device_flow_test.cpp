/*
 * Drives the linking of a device from its start, through a person's decision, to a token that
 * authenticates. The device polls with its long device code, while the person approves or denies
 * with the short user code; both name the same entry in the store. Time comes from a manual clock
 * shared with the flow, so poll intervals and the 900 s lifetime are tested without waiting. An
 * approved code yields its token on one poll, and that token then works until the device is
 * revoked.
 */
#include "vextrel_service/device_flow.h"

#include <gtest/gtest.h>

#include <memory>

#include "service_helpers.h"
#include "support/temp_dir.h"

namespace vextrel::service {
namespace {

using vextrel::service::testing::ManualClock;
using vextrel::testing::TempDir;

// The members' order matters: the store opens its file inside dir, and the flow uses both the
// store and the clock. Destruction runs in reverse, so the store is gone before its directory.
class DeviceFlowTest : public ::testing::Test {
 protected:
  DeviceFlowTest() : store(dir / "service.db"), flow(store, clock.fn()) {
    store.init_account(Account{"streamer", "blur", "plain", "DejaVu Sans"}, "");
  }

  TempDir dir;
  ManualClock clock;
  Store store;
  DeviceFlow flow;
};

// One step of a linking story: move the clock, do something, see the answer.
struct Step {
  // Seconds to move the clock before the action, counted from the previous step and not from the
  // start.
  double advance;
  std::string action;    // "poll", "approve", "deny"
  std::string expected;  // poll: the error, or "token"; decisions: "done", "expired", ...
};

std::string decision_name(Decision d) {
  switch (d) {
    case Decision::done:
      return "done";
    case Decision::unknown:
      return "unknown";
    case Decision::expired:
      return "expired";
    case Decision::decided:
      return "decided";
  }
  // Reached only by a value outside the enum. With no default case above, compilers can warn when
  // a new Decision is not handled.
  return "?";
}

TEST_F(DeviceFlowTest, PollAnswersFollowTheCodesStateAndTheClock) {
  // In the first story polls come at 0, 3, 7.2, 12.2 and 13.2 s. The gap of 4.2 s passes although
  // the interval is 5, and the gap of 1 s does not. The token story polls at 5 and 10 s with the
  // approval at 6, so an approval does not count as a poll.
  struct Story {
    std::string name;
    // The lifetime's end is exclusive: the fourth story still gets "authorization_pending" at 895
    // s, but an approval at exactly 900 s is "expired". In the last one the approval at 5 s is in
    // time, yet the first poll at 905 s is too late for the token.
    std::vector<Step> steps;
  } stories[] = {
      {"polling faster than the interval is slowed down; a little early is fine",
       {{0, "poll", "slow_down"},
        {3, "poll", "slow_down"},  // 3 s after the last poll, not after the start
        {4.2, "poll", "authorization_pending"},
        {5, "poll", "authorization_pending"},
        {1, "poll", "slow_down"}}},
      {"approval hands out the token once",
       {{5, "poll", "authorization_pending"},
        {1, "approve", "done"},
        {4, "poll", "token"},
        {5, "poll", "expired_token"},
        {0, "approve", "decided"}}},
      {"a denied code stays denied",
       {{5, "poll", "authorization_pending"},
        {1, "deny", "done"},
        {5, "poll", "access_denied"},
        {5, "poll", "access_denied"},
        {0, "approve", "decided"}}},
      {"a code runs out after its lifetime",
       {{5, "poll", "authorization_pending"},
        {890, "poll", "authorization_pending"},
        {5, "approve", "expired"},
        {5, "poll", "expired_token"}}},
      {"an approval does not outlive the code",
       {{5, "approve", "done"}, {900, "poll", "expired_token"}}},
  };
  for (const auto& story : stories) {
    SCOPED_TRACE(story.name);
    // Each story starts its own code at the clock's present time, so the clock need not be reset
    // between stories.
    DeviceStart started = flow.start("Test box");
    int i = 0;
    for (const auto& step : story.steps) {
      SCOPED_TRACE("step " + std::to_string(++i));
      clock.advance(step.advance);
      if (step.action == "poll") {
        PollAnswer answer = flow.poll(started.device_code);
        if (step.expected == "token") {
          EXPECT_EQ(answer.error, "");
          // A token in the answer is not enough, it must also authenticate. Should the field be
          // absent, the default "" makes this a failed check instead of an exception.
          EXPECT_TRUE(flow.authenticate(answer.record.value("device_token", "")));
        } else {
          EXPECT_EQ(answer.error, step.expected);
          // A refusal carries no record, so nothing about the device leaks out with an error.
          EXPECT_TRUE(answer.record.is_null());
        }
      } else {
        Decision d = step.action == "approve" ? flow.approve(started.user_code)
                                              : flow.deny(started.user_code);
        EXPECT_EQ(decision_name(d), step.expected);
      }
    }
  }
}

TEST_F(DeviceFlowTest, StartGivesAFreshReadableCodeAndUnknownCodesAreRefused) {
  DeviceStart a = flow.start("A");
  DeviceStart b = flow.start("B");
  EXPECT_NE(a.device_code, b.device_code);
  EXPECT_NE(a.user_code, b.user_code);
  EXPECT_GE(a.device_code.size(), 43u);
  EXPECT_EQ(a.interval, 5);
  EXPECT_EQ(a.expires_in, 900);
  ASSERT_EQ(a.user_code.size(), 9u);
  EXPECT_EQ(a.user_code[4], '-');
  // The dash at index 4 is for reading only: "BCDF-GHJK" is compared as "BCDFGHJK".
  EXPECT_EQ(normalize_user_code(a.user_code), a.user_code.substr(0, 4) + a.user_code.substr(5));

  clock.advance(5);
  EXPECT_EQ(flow.poll("").error, "invalid_grant");
  EXPECT_EQ(flow.poll(a.device_code + "x").error, "invalid_grant");
  EXPECT_EQ(flow.approve("BCDF-GHJK-X"), Decision::unknown);
}

// Case, spaces and dashes are ignored, and what remains must be exactly eight letters of the
// code's alphabet. Anything else becomes an empty string instead of being cut or repaired.
TEST(UserCode, IsReadInTheFormsPeopleTypeIt) {
  struct Case {
    std::string typed, normal;
  } cases[] = {
      {"BCDF-GHJK", "BCDFGHJK"},
      {"bcdf-ghjk", "BCDFGHJK"},
      {" BCDF GHJK ", "BCDFGHJK"},
      {"BCDFGHJK", "BCDFGHJK"},
      {"BCDF-GHJ", ""},
      {"BCDF-GHJKL", ""},
      {"ABCD-EFGH", ""},  // vowels are never part of a code
      {"BCDF-GHJ1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_user_code(c.typed), c.normal) << c.typed;
}

TEST_F(DeviceFlowTest, ApprovalAcceptsTheCodeAsTypedByAPerson) {
  DeviceStart started = flow.start("Box");
  std::string typed = started.user_code;
  for (auto& c : typed) c = static_cast<char>(std::tolower(c));
  // Lower case and without its dash, "BCDF-GHJK" is now "bcdfghjk".
  typed.erase(4, 1);
  ASSERT_TRUE(flow.pending(typed));
  EXPECT_EQ(flow.approve(typed), Decision::done);
  EXPECT_FALSE(flow.pending(started.user_code));
}

TEST_F(DeviceFlowTest, TokensOnlyAuthenticateTheirOwnLinkedDevice) {
  // Links one device from start to token and returns its record. The clock moves 5 s because a
  // poll right after the start would be answered "slow_down". The checks are EXPECT, as gtest's
  // ASSERT cannot be used in a function that returns a value.
  auto link = [&](const std::string& name) {
    DeviceStart started = flow.start(name);
    EXPECT_EQ(flow.approve(started.user_code), Decision::done);
    clock.advance(5);
    PollAnswer answer = flow.poll(started.device_code);
    EXPECT_EQ(answer.error, "");
    return answer.record;
  };
  Json first = link("First");
  Json second = link("Second");
  const std::string token = first["device_token"];
  const std::string id = first["device_id"];
  EXPECT_EQ(first["login"], "streamer");
  EXPECT_NE(id, second["device_id"]);

  auto device = flow.authenticate(token);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, id);
  EXPECT_EQ(device->name, "First");

  std::string other = second["device_token"];
  // Joins the first device's id to the second one's secret: from "vxd1.ID1.S1" and "vxd1.ID2.S2"
  // comes "vxd1.ID1.S2". Both halves are real, so only checking them as a pair refuses it.
  std::string swapped = token.substr(0, token.rfind('.')) + other.substr(other.rfind('.'));
  std::string changed = token;
  // Picks a letter that surely differs from the present one.
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  for (const std::string& bad :
       {std::string(), std::string("vxd1"), std::string("vxd1.."), "vxd1." + id + ".", swapped,
        changed, token + "x", "Bearer " + token}) {
    EXPECT_FALSE(flow.authenticate(bad)) << bad;
  }

  EXPECT_TRUE(flow.revoke(id));
  EXPECT_FALSE(flow.authenticate(token));
  EXPECT_FALSE(flow.revoke(id));
  EXPECT_TRUE(flow.authenticate(other)) << "revoking one device leaves the others linked";
  ASSERT_EQ(store.devices().size(), 1u);
  EXPECT_EQ(store.devices()[0].name, "Second");
}

TEST_F(DeviceFlowTest, SecretsAreStoredOnlyAsHashes) {
  DeviceStart started = flow.start("Box");
  flow.approve(started.user_code);
  clock.advance(5);
  const std::string token = flow.poll(started.device_code).record["device_token"];
  ASSERT_FALSE(token.empty());
  std::string stored;
  // Every file in the directory is read, so anything the store keeps beside its main file is
  // searched too.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    stored += vextrel::testing::read_file(entry.path());
  // The device name is stored as plain text. Finding it shows that the searches below look at real
  // data and do not pass on an empty string.
  ASSERT_NE(stored.find("Box"), std::string::npos) << "the database was not read";
  EXPECT_EQ(stored.find(token), std::string::npos);
  // The part after the last dot is the secret itself, so it must not be stored on its own either.
  EXPECT_EQ(stored.find(token.substr(token.rfind('.') + 1)), std::string::npos);
  EXPECT_EQ(stored.find(started.device_code), std::string::npos);
}

TEST_F(DeviceFlowTest, DeviceNamesAreCutAndCleaned) {
  // The limit is 60 characters, not bytes: "café " is five characters in six bytes, and 55 more
  // are kept after it. Cutting by bytes would keep one fewer. Outer white space goes, and an empty
  // name gets a default.
  struct Case {
    std::string sent, kept;
  } cases[] = {
      {std::string(70, 'n'), std::string(60, 'n')},
      {"  OBS on host\n\t", "OBS on host"},
      {"", "Unnamed device"},
      {"caf\xc3\xa9 " + std::string(60, 'x'), "caf\xc3\xa9 " + std::string(55, 'x')},
  };
  for (const auto& c : cases) {
    DeviceStart started = flow.start(c.sent);
    auto code = flow.pending(started.user_code);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->name, c.kept);
  }
}

}  // namespace
}  // namespace vextrel::service
