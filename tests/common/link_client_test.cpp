/*
 * Runs the device linking calls of the client against a scripted service and a fake clock. The
 * JSON that link_start returns is what link_wait takes: it sleeps, polls with the device code, and
 * repeats until a record arrives, the time runs out or another failure ends it. A record is saved
 * to the token store before the success is logged. The fixture's service, clock and log list
 * gather entries over a whole test, so tests that loop over cases clear the sleeps or compare
 * counts from before.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "support/device_service.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"
#include "vextrel_client/http.h"
#include "vextrel_client/linking.h"
#include "vextrel_client/vextrel.h"

namespace vextrel {
namespace {

using testing::DeviceService;
using testing::FakeTime;
using testing::Reply;
using testing::TempDir;

// What a call failed with, by kind.
template <typename F>
std::string failure_of(F&& call) {
  // Turns the outcome into one string so that case tables can compare it. An exception of a kind
  // not listed here passes through and fails the test.
  try {
    call();
  } catch (const ApiError& e) {
    return "ApiError " + std::to_string(e.status());
  } catch (const NetworkError&) {
    return "NetworkError";
  } catch (const DecodeError&) {
    return "DecodeError";
  } catch (const TimeoutError& e) {
    return std::string("TimeoutError: ") + e.what();
  } catch (const std::system_error&) {
    return "system_error";
  }
  return "none";
}

class LinkClientTest : public ::testing::Test {
 protected:
  // The order of these members matters: device_file is built from tmp, and client from svc, tmp
  // and device_file. Being last, client is also destroyed first, while the log list its callback
  // writes to still exists.
  TempDir tmp;
  DeviceService svc;
  std::vector<std::string> logs;
  FakeTime time;
  std::string device_file = (tmp / "device.json").string();
  std::unique_ptr<Vextrel> client = make_client(device_file);

  std::unique_ptr<Vextrel> make_client(const std::string& path) {
    Vextrel::Options options;
    // The added slash checks that a base URL ending in one still leads to working requests.
    options.api = svc.url() + "/";
    options.store = std::make_shared<TokenStore>(path);
    options.root = (tmp / "library").string();
    options.log = [this](const std::string& line) { logs.push_back(line); };
    return std::make_unique<Vextrel>(std::move(options));
  }

  // Sleeping and reading the time both go to the fake clock, so a wait of many minutes finishes at
  // once and each sleep is recorded.
  DeviceRecord wait_for(const Json& start, double timeout = 600) {
    return client->link_wait(start, timeout, time.sleep(), time.clock());
  }
};

TEST_F(LinkClientTest, StartSendsTheNameWithoutTokenAndGivesTheAnswer) {
  // Linked already: the token must still not go out with a start request.
  client->store().save(*DeviceRecord::from_json(DeviceService::record("old")));
  svc.script_start({Reply::json(svc.authorization("AB-CD"))});

  EXPECT_EQ(client->link_start("OBS on desk"), svc.authorization("AB-CD"));
  EXPECT_EQ(svc.start_requests(), (std::vector<Json>{Json{{"name", "OBS on desk"}}}));
  // One empty entry proves both that a single request went out and that it carried no token.
  EXPECT_EQ(svc.authorization_headers(), std::vector<std::string>{""});
}

// A 200 status is not enough: a body that is not JSON, or is JSON but not an object, counts as a
// decoding failure.
TEST_F(LinkClientTest, StartFailuresPassThroughByKind) {
  struct Case {
    Reply reply;
    std::string failure;
  } cases[] = {
      {Reply::raw(200, "<html>busy</html>"), "DecodeError"},
      {Reply::json(Json::array({1, 2})), "DecodeError"},
      {Reply::error(503, "maintenance"), "ApiError 503"},
      {Reply::drop(), "NetworkError"},
  };
  for (const auto& c : cases) {
    svc.script_start({c.reply});
    EXPECT_EQ(failure_of([&] { client->link_start("x"); }), c.failure) << c.reply.body;
  }
}

TEST_F(LinkClientTest, WaitPollsUntilApprovedThenSavesAndLogs) {
  const Json record = DeviceService::record("ana");
  svc.script_poll({Reply::error(400, "authorization_pending"), Reply::error(400, "slow_down"),
                   Reply::error(400, "authorization_pending"), Reply::json(record)});

  EXPECT_EQ(to_json(wait_for(svc.authorization("AB-CD"))), record);

  // A sleep comes before every poll, the first included. The slow_down answer to the second poll
  // adds 5 seconds, and the longer interval stays for the polls after it.
  EXPECT_EQ(time.sleeps, (std::vector<double>{5, 5, 10, 10}));
  EXPECT_EQ(testing::read_file(device_file), dump_line(record));
  EXPECT_EQ(logs, std::vector<std::string>{"Vextrel: linked as @ana"});
  for (const auto& body : svc.poll_requests()) EXPECT_EQ(body, Json({{"device_code", "dc-AB-CD"}}));
  // Polls are identified by the device code in the body, never by a token.
  for (const auto& header : svc.authorization_headers()) EXPECT_EQ(header, "");
}

// Fractions are dropped (7.9 gives 7), smaller values are raised to 5, and anything that is not a
// number, such as the string "9" or null, also gives 5.
TEST_F(LinkClientTest, WaitIntervalIsTheWholePartAndAtLeastFive) {
  struct Case {
    Json interval;
    double every;
  } cases[] = {{2, 5}, {12, 12}, {7.9, 7}, {-3, 5}, {"9", 5}, {nullptr, 5}};
  for (const auto& c : cases) {
    time.sleeps.clear();
    svc.script_poll(
        {Reply::error(400, "authorization_pending"), Reply::json(DeviceService::record("a"))});
    wait_for(svc.authorization("X", c.interval));
    // One pending answer and then the record make two polls, hence two equal sleeps.
    EXPECT_EQ(time.sleeps, (std::vector<double>{c.every, c.every})) << c.interval;
  }
}

// The budget is the smaller of the caller's timeout and the code's lifetime, and a new sleep
// starts only while time is left. With 60 s, four sleeps reach 50, so a fifth of 25 still runs and
// overshoots. With 30 s, 5 + 10 + 15 uses it up exactly and no further sleep follows.
TEST_F(LinkClientTest, WaitUnderSteadySlowDownGrowsWithoutLimitUntilTheBudgetIsSpent) {
  struct Case {
    double timeout;
    Json expires_in;
    std::vector<double> sleeps;
  } cases[] = {
      {600, 60, {5, 10, 15, 20, 25}},
      {30, 900, {5, 10, 15}},
      // No lifetime given: 600 s; the interval passes 60 s on the way.
      {900, nullptr, {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75}},
  };
  // This single reply answers every poll in all the cases below.
  svc.script_poll({Reply::error(400, "slow_down")});
  for (const auto& c : cases) {
    time.sleeps.clear();
    EXPECT_EQ(failure_of([&] { wait_for(svc.authorization("X", 5, c.expires_in), c.timeout); }),
              "TimeoutError: link code expired; start again");
    EXPECT_EQ(time.sleeps, c.sleeps) << c.timeout;
  }
  EXPECT_FALSE(std::filesystem::exists(device_file));
}

// Only authorization_pending and slow_down keep the wait going. Server errors, a 429 and a dropped
// connection are not retried: each ends the wait after one sleep and one poll.
TEST_F(LinkClientTest, WaitGivesUpAtTheFirstOtherFailure) {
  struct Case {
    Reply reply;
    std::string failure;
  } cases[] = {
      {Reply::error(403, "access_denied"), "ApiError 403"},
      {Reply::error(400, "expired_token"), "ApiError 400"},
      {Reply::raw(500, ""), "ApiError 500"},
      {Reply::raw(429, ""), "ApiError 429"},
      {Reply::raw(200, "not json"), "DecodeError"},
      {Reply::json({{"login", "ana"}}), "DecodeError"},  // no device_token
      {Reply::json({{"device_token", ""}, {"login", "ana"}}), "DecodeError"},
      {Reply::drop(), "NetworkError"},
  };
  for (const auto& c : cases) {
    time.sleeps.clear();
    // The service keeps the requests of earlier cases, so the count is taken before each one.
    const size_t polls = svc.poll_requests().size();
    svc.script_poll({c.reply});
    EXPECT_EQ(failure_of([&] { wait_for(svc.authorization("X")); }), c.failure) << c.reply.body;
    EXPECT_EQ(time.sleeps, std::vector<double>{5}) << c.reply.body;
    EXPECT_EQ(svc.poll_requests().size(), polls + 1);
  }
  EXPECT_FALSE(std::filesystem::exists(device_file));
  EXPECT_TRUE(logs.empty());
}

// The missing code is noticed before the first sleep, so the user does not wait for a link that
// cannot succeed.
TEST_F(LinkClientTest, WaitWithoutDeviceCodeFailsBeforeSleepingOrPolling) {
  Json start = svc.authorization("X");
  start.erase("device_code");
  EXPECT_EQ(failure_of([&] { wait_for(start); }), "DecodeError");
  EXPECT_TRUE(time.sleeps.empty());
  EXPECT_TRUE(svc.poll_requests().empty());
}

TEST_F(LinkClientTest, WaitPassesOnARecordThatCannotBeSaved) {
  svc.script_poll({Reply::json(DeviceService::record("ana"))});
  for (const auto& path : testing::unwritable_file_paths(tmp, "device.json")) {
    // Each path needs a new client, because the store is bound to its file when the client is
    // made.
    client = make_client(path.string());
    EXPECT_EQ(failure_of([&] { wait_for(svc.authorization("X")); }), "system_error") << path;
    // A record that could not be written must not count as linked in memory either.
    EXPECT_FALSE(client->linked());
  }
  // The "linked as" line may appear only once the record is saved.
  EXPECT_TRUE(logs.empty());
}

}  // namespace
}  // namespace vextrel
