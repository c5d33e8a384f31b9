/*
 * Checks the device sign-in run by a Linker: it requests a code, shows its link in the browser,
 * polls until the service answers with a device record, saves that record and reports through
 * callbacks. Most tests script the replies of a local service first, then call run() on the test
 * thread and compare three traces: the callback events, the recorded waits and the requests the
 * service received. A fake clock records the waits, so minutes of back-off can be compared
 * exactly. The tests towards the end start the run on its own thread and cover joining, reopening
 * and destroying the linker while it is busy.
 */
#include "vextrel_desktop/linking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "support/device_record.h"
#include "support/device_service.h"
#include "support/http_server.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"
#include "vextrel_client/linking.h"
#include "vextrel_desktop/unreachable.h"

namespace vextrel::desktop {
namespace {

using testing::DeviceService;
using testing::FakeTime;
using testing::Reply;
using testing::TempDir;

// Both come with status 400 like a refused code does, so only the error value tells the linker to
// go on polling.
const Reply PENDING = Reply::error(400, "authorization_pending");
const Reply SLOW_DOWN = Reply::error(400, "slow_down");
const Json ANA = DeviceService::record("ana");
// The text has no "(record missing)" suffix, so each comparison with it also proves that the
// record was already saved when notify ran.
const std::string CONNECTED = "notify You're connected as @ana. Press your hotkey to clip!";

// What the linker's callbacks saw, in order; safe across threads.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so a test can look through it while a background run is still adding events.
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The order of the members matters. The client needs the service's URL and the directory, and the
// linker needs the client. Members are destroyed in reverse order, so the linker goes first, while
// the client, the events and the clock its callbacks use still exist.
class LinkerTest : public ::testing::Test {
 protected:
  TempDir tmp;
  DeviceService svc;
  FakeTime time;
  Events events;
  std::unique_ptr<Vextrel> client = make_client(svc.url(), (tmp / "device.json").string());
  std::unique_ptr<Linker> linker = make_linker();

  // Takes the service address and the record file as arguments so that a test can swap either one.
  // Log messages are discarded.
  static std::unique_ptr<Vextrel> make_client(const std::string& api, const std::string& file) {
    Vextrel::Options options;
    options.api = api;
    options.store = std::make_shared<TokenStore>(file);
    options.log = [](const std::string&) {};
    return std::make_unique<Vextrel>(std::move(options));
  }

  // A linker on the fast clock whose callbacks log to `events`. The notify
  // entry tells whether the record was on disk when notify ran.
  std::unique_ptr<Linker> make_linker(std::string name = "Vextrel Desktop on desk",
                                      int max_codes = MAX_CODES, bool fast = true) {
    // The callbacks reach the linker they belong to, also while it is destroyed.
    auto self = std::make_shared<Linker*>(nullptr);
    LinkerOptions options;
    // Going through the fixture's linker member would fail here: unique_ptr stores its new pointer
    // before it deletes the old object, so a callback during destruction would find null or the
    // next linker. The shared pointer is filled in only after construction, so no callback may run
    // from the constructor.
    options.on_change = [this, self] {
      Linker* l = *self;
      events.add("change " + l->code().value_or("-") + " " + l->url().value_or("-"));
    };
    options.on_done = [this](const DeviceRecord& r) { events.add("done " + login_of(r)); };
    // Without these two the linker keeps the default sleep and clock of LinkerOptions, which wait
    // in real time.
    if (fast) {
      options.sleep = time.sleep();
      options.clock = time.clock();
    }
    options.max_codes = max_codes;
    auto made = std::make_unique<Linker>(
        *client, std::move(name), [this](const std::string& url) { events.add("open " + url); },
        [this](const std::string& text) {
          events.add("notify " + text + (client->linked() ? "" : " (record missing)"));
        },
        options);
    *self = made.get();
    return made;
  }

  std::string change(const std::string& code) {
    return "change " + code + " " + svc.link_for(code);
  }
  std::string open(const std::string& code) { return "open " + svc.link_for(code); }
  // The state after a run, whether it succeeded, gave up or threw: the code and link are cleared,
  // which is what the closing "change - -" event shows.
  void expect_idle() {
    EXPECT_FALSE(linker->active());
    EXPECT_EQ(linker->code(), std::nullopt);
    EXPECT_EQ(linker->url(), std::nullopt);
  }
};

// The change event comes before the browser opens, so the owner can already show the code when the
// page appears. A denial leads straight to a second code, which is announced but not opened,
// because the browser has had its one turn.
TEST_F(LinkerTest, FirstCodeOpensTheBrowserAfterItsChangeAndAFreshCodeDoesNot) {
  svc.script_start({Reply::json(svc.authorization("AAA")), Reply::json(svc.authorization("BBB"))});
  svc.script_poll({PENDING, Reply::error(403, "access_denied"), Reply::json(ANA)});

  EXPECT_EQ(testing::as_json(linker->run()), ANA);

  EXPECT_EQ(events.get(), (std::vector<std::string>{change("AAA"), open("AAA"), change("BBB"),
                                                    CONNECTED, "done ana", "change - -"}));
  // One wait before each of the three polls; asking for BBB after the denial adds none of its own.
  EXPECT_EQ(time.sleeps, (std::vector<double>{5, 5, 5}));
  EXPECT_EQ(svc.poll_requests(), (std::vector<Json>{{{"device_code", "dc-AAA"}},
                                                    {{"device_code", "dc-AAA"}},
                                                    {{"device_code", "dc-BBB"}}}));
  EXPECT_EQ(testing::as_json(client->linked()), ANA);
  EXPECT_TRUE(linker->opened);
  EXPECT_EQ(linker->codes(), 2);
  expect_idle();
}

// The opened flag is both result and input: the linker sets it after opening a page, and an owner
// who sets it beforehand keeps the browser closed. run(false) neither opens a page nor changes the
// flag.
TEST_F(LinkerTest, BrowserOpensOncePerLinkerUntilTheOwnerResetsOpened) {
  struct Case {
    bool open_browser;
    bool opened_before;
    bool opens;
  } cases[] = {
      {true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  // Scripted once for all four runs, since the last reply of a script is repeated.
  svc.script_start({Reply::json(svc.authorization("AAA"))});
  svc.script_poll({Reply::json(ANA)});
  for (const auto& c : cases) {
    linker = make_linker();
    linker->opened = c.opened_before;
    EXPECT_EQ(testing::as_json(linker->run(c.open_browser)), ANA);
    std::vector<std::string> expected = {change("AAA")};
    if (c.opens) expected.push_back(open("AAA"));
    const auto seen = events.get();
    // Each run ends with three events: connected, done and the clearing change. The slice stops
    // before them and reaches back over the change and, if expected, the open. With opens true it
    // covers the fifth and fourth events from the end.
    EXPECT_EQ(std::vector<std::string>(seen.end() - 4 - c.opens, seen.end() - 3), expected)
        << c.open_browser << c.opened_before;
    EXPECT_EQ(linker->opened, c.opened_before || c.opens);
  }
}

// The first wait is the code's interval, and each later one follows from the answer before it.
// Pending returns to the interval, slow_down adds 5, and a 429, a server error or a lost
// connection doubles the wait, all up to 60. In the mixed case the waits are 5, then 5 and 5 after
// two pendings, 10 after slow_down, 20 after the 429 and 5 again after the last pending.
TEST_F(LinkerTest, PollWaitFollowsTheAnswers) {
  const Reply STATUS_429 = Reply::raw(429, "");
  const Reply STATUS_500 = Reply::raw(500, "<html>oops</html>");
  struct Case {
    std::string label;
    // Kept as Json because the service may send anything here: 2 is raised to 5, 7.9 is cut to 7,
    // and the string "12" counts as missing and gives 5.
    Json interval;
    std::vector<Reply> answers;  // before the approval
    // One entry more than answers, for the wait before the approval.
    std::vector<double> sleeps;
  } cases[] = {
      {"mixed", 5, {PENDING, PENDING, SLOW_DOWN, STATUS_429, PENDING}, {5, 5, 5, 10, 20, 5}},
      {"server errors double",
       5,
       {STATUS_500, STATUS_500, STATUS_500, STATUS_500, STATUS_500},
       {5, 10, 20, 40, 60, 60}},
      {"network failures double",
       5,
       {Reply::drop(), Reply::drop(), Reply::drop()},
       {5, 10, 20, 40}},
      {"slow down adds five", 5, {SLOW_DOWN, SLOW_DOWN, SLOW_DOWN}, {5, 10, 15, 20}},
      {"slow down stops at 60", 50, {SLOW_DOWN, SLOW_DOWN}, {50, 55, 60}},
      {"error value before status",
       5,
       {STATUS_500, Reply::error(503, "authorization_pending"), Reply::error(500, "slow_down")},
       {5, 10, 5, 10}},
      {"interval below five", 2, {PENDING}, {5, 5}},
      {"interval twelve", 12, {PENDING, STATUS_429}, {12, 12, 24}},
      {"interval fraction", 7.9, {PENDING}, {7, 7}},
      {"interval not a number", "12", {PENDING}, {5, 5}},
  };
  for (const auto& c : cases) {
    time.sleeps.clear();
    auto answers = c.answers;
    answers.push_back(Reply::json(ANA));
    svc.script_start({Reply::json(svc.authorization("AAA", c.interval))});
    svc.script_poll(answers);
    EXPECT_EQ(testing::as_json(linker->run()), ANA) << c.label;
    EXPECT_EQ(time.sleeps, c.sleeps) << c.label;
    EXPECT_EQ(linker->codes(), 1) << c.label;
  }
}

// Unlike a 429 or a server error without a known error value, these answers end the code at once:
// polling it again could not succeed, so the linker asks for a new one.
TEST_F(LinkerTest, AnswersThatKillACodeLeadToAFreshOne) {
  // The record inside an array is not a record, even though its only element would be valid.
  Json array = Json::array({ANA});
  const Reply cases[] = {
      Reply::error(403, "access_denied"),
      Reply::error(400, "expired_token"),
      Reply::error(500, "access_denied"),  // the error value decides before the status
      Reply::error(400, "invalid_grant"),
      Reply::raw(404, ""),
      Reply::raw(200, "<html>not json</html>"),
      Reply::json({{"login", "ana"}}),  // approved, but no device_token
      Reply::json(array),
  };
  for (const auto& reply : cases) {
    // A new linker each time, so that its opened flag is unset and AAA opens the browser again.
    linker = make_linker();
    time.sleeps.clear();
    svc.script_start(
        {Reply::json(svc.authorization("AAA")), Reply::json(svc.authorization("BBB"))});
    svc.script_poll({reply, Reply::json(ANA)});
    EXPECT_EQ(testing::as_json(linker->run()), ANA) << reply.body;
    // One wait before the fatal answer and one before the approval: a dead code causes no
    // back-off.
    EXPECT_EQ(time.sleeps, (std::vector<double>{5, 5})) << reply.body;
    EXPECT_EQ(linker->codes(), 2) << reply.body;
    const auto seen = events.get();
    // The events of earlier cases are still in the list, so only the six of this run are compared.
    EXPECT_EQ(std::vector<std::string>(seen.end() - 6, seen.end()),
              (std::vector<std::string>{change("AAA"), open("AAA"), change("BBB"), CONNECTED,
                                        "done ana", "change - -"}))
        << reply.body;
  }
}

// A start reply without a usable code and link is a failure like a server error. The waits double
// from 5 up to 60, and each failure uses up one of max_codes. The last failure is followed by a
// wait too, so there are as many waits as requests.
TEST_F(LinkerTest, FailedStartRequestsBackOffThenTheRunGivesUp) {
  Json without_link = svc.authorization("AAA");
  without_link.erase("verification_uri_complete");
  struct Case {
    std::string label;
    Reply reply;
    int max_codes;
    std::vector<double> sleeps;
  } cases[] = {
      {"service error", Reply::error(503, "maintenance"), 8, {5, 10, 20, 40, 60, 60, 60, 60}},
      {"not json", Reply::raw(200, "<html>"), 8, {5, 10, 20, 40, 60, 60, 60, 60}},
      {"not an object", Reply::json(Json::array()), 8, {5, 10, 20, 40, 60, 60, 60, 60}},
      {"no link to open", Reply::json(without_link), 8, {5, 10, 20, 40, 60, 60, 60, 60}},
      {"connection dropped", Reply::drop(), 3, {5, 10, 20}},
  };
  for (const auto& c : cases) {
    linker = make_linker("desk", c.max_codes);
    time.sleeps.clear();
    // The service counts requests over the whole test, so each case compares the difference.
    const size_t before = svc.start_requests().size();
    svc.script_start({c.reply});
    EXPECT_EQ(testing::as_json(linker->run()), std::nullopt) << c.label;
    EXPECT_EQ(time.sleeps, c.sleeps) << c.label;
    EXPECT_EQ(svc.start_requests().size() - before, c.sleeps.size()) << c.label;
    EXPECT_EQ(linker->codes(), c.max_codes) << c.label;
    EXPECT_EQ(events.get().back(), "change - -") << c.label;
    expect_idle();
  }
  EXPECT_TRUE(svc.poll_requests().empty());
  EXPECT_FALSE(linker->opened);
}

TEST_F(LinkerTest, UnreachableServiceIsToldOnceThenTheRunGivesUpAfterEightRequestsAnd315Seconds) {
  // Nothing listens on this port, so each connection is refused at once and no answer can arrive.
  const std::string api = "http://127.0.0.1:" + std::to_string(testing::refused_port());
  client = make_client(api, (tmp / "device.json").string());
  linker = make_linker();
  EXPECT_EQ(testing::as_json(linker->run()), std::nullopt);
  EXPECT_EQ(time.sleeps, (std::vector<double>{5, 10, 20, 40, 60, 60, 60, 60}));
  // The sum of the waits, 5 + 10 + 20 + 40 + 4 * 60, with no other time passing on the fake clock.
  EXPECT_EQ(time.now - 1'700'000'000, 315);
  // The notice is given once and not per failed request. No code ever existed, so the only change
  // event is the clearing one at the end.
  EXPECT_EQ(events.get(),
            (std::vector<std::string>{"notify " + unreachable_notice(api) + " (record missing)",
                                      "change - -"}));
  expect_idle();

  // Each run (each sign-in the user starts) tells it once again.
  linker = make_linker("desk", 2);
  EXPECT_EQ(testing::as_json(linker->run()), std::nullopt);
  // Two events from the first run and two from this one.
  EXPECT_EQ(events.get().size(), 4u);
  EXPECT_EQ(events.get()[2], "notify " + unreachable_notice(api) + " (record missing)");
}

TEST_F(LinkerTest, ServiceThatComesUpDuringTheRetriesLinksAfterTheOneNotice) {
  const int port = testing::refused_port();
  const std::string api = "http://127.0.0.1:" + std::to_string(port);
  client = make_client(api, (tmp / "device.json").string());
  linker = make_linker();
  // The service starts on that port during the third wait.
  std::unique_ptr<DeviceService> late;
  time.on_sleep = [&](double) {
    // The hook runs after the current wait has been recorded, so size 3 means the wait of 20 s,
    // and the fourth start request finds the service up.
    if (time.sleeps.size() != 3) return;
    late = std::make_unique<DeviceService>(port);
    late->script_start({Reply::json(late->authorization("AAA"))});
    late->script_poll({PENDING, Reply::json(ANA)});
  };
  EXPECT_EQ(testing::as_json(linker->run()), ANA);
  ASSERT_TRUE(late);
  // Three back-off waits, then two poll waits of 5: the doubled wait of the failed starts does not
  // carry over to polling.
  EXPECT_EQ(time.sleeps, (std::vector<double>{5, 10, 20, 5, 5}));
  EXPECT_EQ(events.get(),
            (std::vector<std::string>{"notify " + unreachable_notice(api) + " (record missing)",
                                      "change AAA " + late->link_for("AAA"),
                                      "open " + late->link_for("AAA"), CONNECTED, "done ana",
                                      "change - -"}));
  EXPECT_EQ(testing::as_json(client->linked()), ANA);
}

// An error status or a page that is not JSON still proves that something answers at the address,
// so the run backs off silently and no notify precedes the connected one.
TEST_F(LinkerTest, AServiceThatAnswersWithAnErrorIsNotCalledUnreachable) {
  svc.script_start({Reply::error(503, "maintenance"), Reply::raw(200, "<html>"),
                    Reply::json(svc.authorization("AAA"))});
  svc.script_poll({Reply::json(ANA)});
  EXPECT_EQ(testing::as_json(linker->run()), ANA);
  EXPECT_EQ(events.get(), (std::vector<std::string>{change("AAA"), open("AAA"), CONNECTED,
                                                    "done ana", "change - -"}));
}

TEST_F(LinkerTest, FailedStartRequestsCountTowardsTheCodes) {
  svc.script_start({Reply::raw(502, ""), Reply::drop(), Reply::json(svc.authorization("AAA"))});
  svc.script_poll({Reply::json(ANA)});
  EXPECT_EQ(testing::as_json(linker->run()), ANA);
  // Back-off waits of 5 and 10 after the two failures, then the wait before the only poll.
  EXPECT_EQ(time.sleeps, (std::vector<double>{5, 10, 5}));
  EXPECT_EQ(linker->codes(), 3);
}

// A missing link is a failure only if a page has to be opened. With run(false) the code itself is
// enough, and the change event shows no URL.
TEST_F(LinkerTest, CodeWithoutLinkIsPolledWhenNoBrowserIsToOpen) {
  Json without_link = svc.authorization("AAA");
  without_link.erase("verification_uri_complete");
  svc.script_start({Reply::json(without_link)});
  svc.script_poll({Reply::json(ANA)});
  EXPECT_EQ(testing::as_json(linker->run(false)), ANA);
  EXPECT_EQ(events.get().front(), "change AAA -");
}

// Without a device_code there is nothing to poll with, yet the start request itself succeeded.
// Each such code therefore costs one plain interval without doubling, until all eight codes are
// used up.
TEST_F(LinkerTest, CodesWithoutDeviceCodeAreDroppedWithoutPolling) {
  Json without_code = svc.authorization("AAA");
  without_code.erase("device_code");
  svc.script_start({Reply::json(without_code)});
  EXPECT_EQ(testing::as_json(linker->run()), std::nullopt);
  EXPECT_EQ(time.sleeps, std::vector<double>(8, 5));
  EXPECT_EQ(svc.start_requests().size(), 8u);
  EXPECT_TRUE(svc.poll_requests().empty());
  const auto seen = events.get();
  // The codes do have a link, so the first one still opens the browser, and the seven after it do
  // not.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), open("AAA")), 1);
  expect_idle();
}

// The time is tested before each wait, not after it. A lifetime of 20 gives a limit of 15, so
// waits begin at 0, 5 and 10 and lead to three polls. With 7.5 the limit is 2.5, so the wait begun
// at 0 still ends in a poll at 5. Null stands for a missing lifetime and gives 179 polls, the last
// at 895 s, as a lifetime of 900 would.
TEST_F(LinkerTest, EachCodeIsPolledUntilFiveSecondsBeforeItExpires) {
  // A code that is dead on arrival is not polled, but the next start request
  // still waits one interval: eight such codes never go out in a burst.
  struct Case {
    Json expires_in;
    size_t polls_per_code;
    size_t sleeps_per_code;
  } cases[] = {{20, 3, 3}, {nullptr, 179, 179}, {7.5, 1, 1}, {5, 0, 1}, {-100, 0, 1}, {0, 0, 1}};
  svc.script_poll({PENDING});
  for (const auto& c : cases) {
    linker = make_linker("desk", 2);
    time.sleeps.clear();
    const size_t before = svc.poll_requests().size();
    svc.script_start({Reply::json(svc.authorization("AAA", 5, c.expires_in)),
                      Reply::json(svc.authorization("BBB", 5, c.expires_in))});
    EXPECT_EQ(testing::as_json(linker->run()), std::nullopt) << c.expires_in;
    // Twice the count per code, as max_codes is 2 and neither code is approved.
    EXPECT_EQ(svc.poll_requests().size() - before, 2 * c.polls_per_code) << c.expires_in;
    EXPECT_EQ(time.sleeps, std::vector<double>(2 * c.sleeps_per_code, 5)) << c.expires_in;
    expect_idle();
  }
}

TEST_F(LinkerTest, CancelEndsTheRunAtTheNextLoopTest) {
  // Cancelled during the second poll wait: that poll still goes out.
  svc.script_start({Reply::json(svc.authorization("AAA"))});
  svc.script_poll({PENDING});
  time.on_sleep = [&](double) {
    if (time.sleeps.size() == 2) linker->cancelled = true;
  };
  EXPECT_EQ(testing::as_json(linker->run()), std::nullopt);
  // The flag is read between rounds and not right after the wait, which is why there are two
  // polls. It also keeps the run from asking for a fresh code.
  EXPECT_EQ(svc.poll_requests().size(), 2u);
  EXPECT_EQ(svc.start_requests().size(), 1u);
  expect_idle();

  // Cancelled during a start back-off; the next run clears the request.
  svc.script_start({Reply::raw(500, "")});
  time.on_sleep = [&](double) { linker->cancelled = true; };
  EXPECT_EQ(testing::as_json(linker->run()), std::nullopt);
  // One more than before: the request that failed, with no retry after it.
  EXPECT_EQ(svc.start_requests().size(), 2u);
  // Without this the hook would set the flag again during the next run's first wait.
  time.on_sleep = nullptr;
  svc.script_start({Reply::json(svc.authorization("AAA"))});
  svc.script_poll({Reply::json(ANA)});
  EXPECT_EQ(testing::as_json(linker->run()), ANA);
}

// The limit counts characters, not bytes. The prefix has 19, the x's bring it to 59, and the first
// two-byte character is the 60th. A cut at 60 bytes would split that character and send invalid
// UTF-8.
TEST_F(LinkerTest, DeviceNameIsCutToSixtyCharacters) {
  const std::string name = "Vextrel Desktop on " + std::string(40, 'x') +
                           "\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(8, 'y');  // 70 characters
  linker = make_linker(name);
  svc.script_start({Reply::json(svc.authorization("AAA"))});
  svc.script_poll({Reply::json(ANA)});
  linker->run();
  EXPECT_EQ(svc.start_requests().front(),
            Json({{"name", "Vextrel Desktop on " + std::string(40, 'x') + "\xc3\xa9"}}));
}

// When saving fails there is neither a connected notice nor a done event, since both promise a
// stored record. The state is cleared before the exception leaves run(), so the linker is idle
// again for the caller who catches it.
TEST_F(LinkerTest, RecordThatCannotBeSavedLeavesTheRunAfterItsFinishStep) {
  svc.script_start({Reply::json(svc.authorization("AAA"))});
  svc.script_poll({Reply::json(ANA)});
  for (const auto& path : testing::unwritable_file_paths(tmp, "device.json")) {
    client = make_client(svc.url(), path.string());
    linker = make_linker();
    // Events pile up over the paths and over both runs of each path; the slice starts at this
    // run's first event.
    const size_t before = events.get().size();
    EXPECT_THROW(linker->run(), std::system_error) << path;
    const auto seen = events.get();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + before, seen.end()),
              (std::vector<std::string>{change("AAA"), open("AAA"), "change - -"}));
    expect_idle();

    // On a background thread the failure reaches the user instead.
    linker = make_linker();
    // An exception that left the thread's function would end the program, so the background run
    // has to turn it into a notice.
    ASSERT_TRUE(linker->start_background());
    linker->join();
    // rfind with position 0 tests for a prefix only. The notice is the last event, after the state
    // was cleared.
    EXPECT_EQ(events.get().back().rfind("notify Sign-in failed: ", 0), 0u) << events.get().back();
    expect_idle();
  }
}

// Two promises hold the run at a known point: the hook reports that the first wait has begun and
// then blocks until released. Everything the test thread does in between therefore happens while
// the code is shown and before the first poll, which makes the order of events certain.
TEST_F(LinkerTest, BackgroundRunReopensInsteadOfStartingASecond) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> waiting;
  time.on_sleep = [&](double) {
    // Only the first wait may do this, because setting a promise twice throws.
    if (time.sleeps.size() == 1) {
      waiting.set_value();
      // The time limit keeps the thread from hanging forever if the test fails before it releases
      // the run.
      released.wait_for(std::chrono::seconds(30));
    }
  };
  svc.script_start({Reply::json(svc.authorization("AAA"))});
  svc.script_poll({Reply::json(ANA)});
  linker->reopen();  // no code yet: nothing to open

  auto id = linker->start_background();
  ASSERT_TRUE(id);
  EXPECT_NE(*id, std::this_thread::get_id());
  EXPECT_TRUE(linker->active());
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(linker->code(), "AAA");
  // An empty result means no second thread was started. The call reopens the page even though
  // opened is already set, which accounts for the second open event.
  EXPECT_EQ(linker->start_background(), std::nullopt);  // opens the page once more
  // Must come before join(), which would otherwise sit out the hook's 30 s limit.
  release.set_value();
  linker->join();

  EXPECT_EQ(events.get(), (std::vector<std::string>{change("AAA"), open("AAA"), open("AAA"),
                                                    CONNECTED, "done ana", "change - -"}));
  EXPECT_EQ(svc.start_requests().size(), 1u);
  expect_idle();
}

// Destruction has to break off a wait that is under way and must not let it run on into a poll,
// which the script would answer with an approval.
TEST_F(LinkerTest, DestroyingTheLinkerStopsItsBackgroundRunWithoutAnotherRequest) {
  // The real sleep and clock: the first poll would come 5 s after the code.
  linker = make_linker("desk", MAX_CODES, false);
  svc.script_start({Reply::json(svc.authorization("AAA"))});
  svc.script_poll({Reply::json(ANA)});
  ASSERT_TRUE(linker->start_background());
  // Waits up to 30 s for the code to appear, so that the linker is destroyed during the poll wait
  // and not before its start request.
  for (int i = 0; i < 3000 && linker->code() != "AAA"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(linker->code(), "AAA");
  linker.reset();
  EXPECT_TRUE(svc.poll_requests().empty());
  EXPECT_EQ(svc.start_requests().size(), 1u);
  EXPECT_FALSE(client->linked());
}

// A blocked request cannot be expected to return soon, so the destructor has to leave it behind.
// After that the abandoned run may touch neither the client nor the callbacks, as their owner may
// be gone.
TEST_F(LinkerTest, DestroyingTheLinkerNeverWaitsForARequestInFlight) {
  struct Case {
    const char* stuck;  // the request the service never answers
  } cases[] = {{"/api/device/start"}, {"/api/device/poll"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stuck);
    const Json code = svc.authorization("AAA");
    // The chosen request is left hanging, and any other gets the code. In the poll case the start
    // request thus succeeds and the run gets as far as its first poll.
    testing::RawHttpServer service([&](const testing::RawRequest& request) {
      if (request.request_line.find(c.stuck) != std::string::npos)
        return testing::RawReply{"", {}, true};
      return testing::RawReply{testing::RawHttpServer::reply(200, dump_line(code)), {}, false};
    });
    // A client of its own, because the test destroys it while the request is still open.
    auto stuck_client = make_client(service.url(), (tmp / "stuck.json").string());
    LinkerOptions options;
    // The fake sleep lets the run reach its poll without the 5 s wait.
    options.sleep = time.sleep();
    options.clock = time.clock();
    options.on_change = [this] { events.add("change"); };
    auto stuck = std::make_unique<Linker>(
        *stuck_client, "desk", [this](const std::string&) { events.add("open"); },
        [this](const std::string&) { events.add("notify"); }, options);
    ASSERT_TRUE(stuck->start_background());
    auto arrived = [&] {
      for (const auto& r : service.requests())
        if (r.request_line.find(c.stuck) != std::string::npos) return true;
      return false;
    };
    // The linker may be destroyed only once the service has the request; earlier, the test would
    // not cover a request in flight.
    for (int i = 0; i < 3000 && !arrived(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(arrived());

    // The request would hold the run for 60 s.
    auto destroyed = std::async(std::launch::async, [&] { stuck.reset(); });
    // Destruction runs on another thread so that its duration can be limited. Ten seconds lie far
    // enough below the 60 s of the request to tell waiting from not waiting.
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the destructor waited for the request";
    // Counted after the destructor has returned: callbacks before that point are allowed, later
    // ones are not.
    const size_t seen = events.get().size();
    stuck_client.reset();  // the run keeps nothing of the owner's
    // Leaves a late callback time to show up before the count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events.get().size(), seen) << "a callback ran after the linker was gone";
  }
}

}  // namespace
}  // namespace vextrel::desktop
