// The clip journal across processes: the client library run as a program of its own
// (journal_client) against a stand-in clip service on loopback. A folder whose file system
// cannot flock() still keeps, retries and locks its jobs; two retry passes at once run every
// job once; a retry pass of parked jobs killed at every step leaves nothing that a later pass
// does not finish once.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/journal_library.h"
#include "support/clip_service.h"
#include "support/http_server.h"
#include "support/monitored_process.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_client/json_out.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClipService;
using testing::Library;
using testing::list_names;
using testing::MonitoredProcess;
using testing::Ran;

constexpr const char* RECORD_LOCKS_LINE =
    "Vextrel: this folder does not support flock; using record locks instead";

class JournalProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.put_file("v.mp4", "vertical clip bytes");
    service_.set_statuses({{200, testing::done_status("c", {"v.mp4"})}});
  }
  FakeClipService service_;
};

TEST_F(JournalProcesses, WithoutFlockAClipIsSavedParkedAndFinishedByALaterPass) {
  Library lib(service_.url());
  const std::string replay_bytes(4321, 'p');
  testing::write_file(lib.dir() / "replay.mp4", replay_bytes);
  service_.queue_upload({503, {{"error", "busy"}}});

  Ran first = lib.run({"process", (lib.dir() / "replay.mp4").string()}, true);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.outcomes.size(), 1u) << first.err;
  EXPECT_EQ(first.outcomes[0]["status"], "pending") << dump_line(first.outcomes[0]);
  const fs::path raw = first.outcomes[0].value("raw", std::string());
  EXPECT_EQ(testing::read_file_or_empty(raw), replay_bytes);
  EXPECT_EQ(list_names(lib.folder("pending")),
            std::vector<std::string>{raw.filename().string() + ".json"});
  EXPECT_NE(first.err.find(RECORD_LOCKS_LINE), std::string::npos) << first.err;

  Ran retry = lib.run({"retry"}, true);
  ASSERT_EQ(retry.status, 0) << retry.err;
  ASSERT_EQ(retry.outcomes.size(), 1u) << retry.err;
  EXPECT_EQ(retry.outcomes[0]["status"], "done") << dump_line(retry.outcomes[0]);
  EXPECT_EQ(list_names(lib.folder("pending")), std::vector<std::string>{});
  const auto uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].body_size, replay_bytes.size());
  // Said once per process, only where flock() fails.
  const auto said = retry.err.find(RECORD_LOCKS_LINE);
  EXPECT_NE(said, std::string::npos) << retry.err;
  EXPECT_EQ(retry.err.find(RECORD_LOCKS_LINE, said + 1), std::string::npos) << retry.err;
  Ran plain = lib.run({"retry"}, false);
  EXPECT_EQ(plain.err.find(RECORD_LOCKS_LINE), std::string::npos) << plain.err;
}

// Where no kind of file lock works (NFS without its lock daemon), a new clip still keeps its
// raw clip and its job, and a later pass finishes the parked job.
TEST_F(JournalProcesses, WithNoFileLocksAtAllANewClipIsStillSavedAndParked) {
  Library lib(service_.url());
  testing::write_file(lib.dir() / "replay.mp4", std::string(2000, 'p'));
  service_.queue_upload({503, {{"error", "busy"}}});
  MonitoredProcess p(lib.argv({"process", (lib.dir() / "replay.mp4").string()}),
                     {.env = {testing::preload(VEXTREL_NO_LOCKS_SHIM)}, .cwd = ""});
  Ran first = Library::finish(p);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.outcomes.size(), 1u) << first.err;
  EXPECT_EQ(first.outcomes[0]["status"], "pending") << dump_line(first.outcomes[0]);
  EXPECT_EQ(list_names(lib.folder("raw")).size(), 1u);
  EXPECT_EQ(list_names(lib.folder("pending")).size(), 1u);
  EXPECT_NE(first.err.find("supports no file locks"), std::string::npos) << first.err;

  MonitoredProcess retry(lib.argv({"retry"}),
                         {.env = {testing::preload(VEXTREL_NO_LOCKS_SHIM)}, .cwd = ""});
  Ran later = Library::finish(retry);
  ASSERT_EQ(later.status, 0) << later.err;
  ASSERT_EQ(later.outcomes.size(), 1u) << later.err;
  EXPECT_EQ(later.outcomes[0]["status"], "done") << dump_line(later.outcomes[0]);
  EXPECT_TRUE(list_names(lib.folder("pending")).empty());
  EXPECT_EQ(service_.uploads().size(), 2u);
}

TEST_F(JournalProcesses, ClaimersExcludeEachOtherUntilTheHolderDies) {
  for (bool no_flock : {false, true}) {
    SCOPED_TRACE(no_flock ? "without flock" : "with flock");
    Library lib(service_.url());
    lib.park("a_raw.mp4", 100);
    const fs::path run = lib.folder("pending") / "a_raw.mp4.json.run";
    const fs::path release = lib.dir() / "release";

    auto holder = lib.start(
        {"claim", (lib.folder("pending") / "a_raw.mp4.json").string(), release.string()}, no_flock);
    EXPECT_EQ(holder->next_line(60s).value_or("(none)"), "taken") << holder->err();
    // A second claim in the same process, and one in another process, both find it held.
    EXPECT_EQ(holder->next_line(60s).value_or("(none)"), "again: busy") << holder->err();
    // Claimers given a release file that exists end at once.
    const fs::path now = lib.dir() / "release-now";
    testing::write_file(now, "");
    auto other = lib.start({"claim", run.string(), now.string()}, no_flock);
    other->wait(60s);
    EXPECT_EQ(other->lines(), (MonitoredProcess::Lines{"busy", "again: busy"})) << other->err();
    EXPECT_FALSE(holder->wait(0s)) << "the holder ended early: " << holder->err();
    // The holder's lock goes with it, however it dies.
    holder->send_signal(SIGKILL);
    holder->wait(30s);
    auto taker = lib.start({"claim", run.string(), now.string()}, no_flock);
    taker->wait(60s);
    EXPECT_EQ(taker->lines(), (MonitoredProcess::Lines{"taken", "again: busy"})) << taker->err();
  }
}

// Sizes tell the jobs' uploads apart: job i of a round has a raw clip of size_of(round, i).
std::size_t size_of(int round, int i) {
  return 1000 + static_cast<std::size_t>(round) * 100 + static_cast<std::size_t>(i) * 7;
}

TEST_F(JournalProcesses, TwoRetryPassesAtOnceRunEveryJobOnce) {
  constexpr int ROUNDS = 6, JOBS = 5;
  for (bool no_flock : {false, true}) {
    SCOPED_TRACE(no_flock ? "without flock" : "with flock");
    Library lib(service_.url());
    for (int round = 0; round < ROUNDS; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::map<std::string, std::size_t> sizes;
      for (int i = 0; i < JOBS; ++i) {
        const std::string name = "r" + std::to_string(round) + "_" + std::to_string(i) + "_raw.mp4";
        sizes[lib.park(name, size_of(round, i)).string()] = size_of(round, i);
      }
      const std::size_t uploads_before = service_.uploads().size();
      auto a = lib.start({"retry"}, no_flock);
      auto b = lib.start({"retry"}, no_flock);
      Ran ra = Library::finish(*a), rb = Library::finish(*b);
      ASSERT_EQ(ra.status, 0) << ra.err;
      ASSERT_EQ(rb.status, 0) << rb.err;

      std::map<std::string, int> ended;
      for (const auto* ran : {&ra, &rb})
        for (const auto& outcome : ran->outcomes) {
          EXPECT_EQ(outcome["status"], "done") << dump_line(outcome);
          ++ended[outcome.value("raw", std::string())];
        }
      std::map<std::string, int> want;
      for (const auto& [raw, size] : sizes) want[raw] = 1;
      EXPECT_EQ(ended, want);

      std::map<std::size_t, int> sent, want_sent;
      const auto uploads = service_.uploads();
      for (std::size_t i = uploads_before; i < uploads.size(); ++i) ++sent[uploads[i].body_size];
      for (const auto& [raw, size] : sizes) want_sent[size] = 1;
      EXPECT_EQ(sent, want_sent);
      EXPECT_EQ(list_names(lib.folder("pending")), std::vector<std::string>{});
    }
  }
}

// Kills a journal_client at the nth request of one kind that reaches the stand-in service,
// before it is answered.
class KillingService {
 public:
  KillingService() {
    auto& s = server_.server();
    s.Get("/api/addon/me", [this](const httplib::Request&, httplib::Response& res) {
      if (hit("me")) return;
      res.set_content(R"({"login": "tester", "limits": {"max_bytes": 99614720}})",
                      "application/json");
    });
    s.Post("/api/addon/clips", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        sizes_.push_back(req.body.size());
      }
      if (hit("upload")) return;
      res.status = 201;
      res.set_content(
          dump_line(Json{
              {"clip_id", "c" + std::to_string(++ids_)}, {"used_this_month", 1}, {"limit", 30}}),
          "application/json");
    });
    s.Get(R"(/api/addon/clips/([^/]+))",
          [this](const httplib::Request& req, httplib::Response& res) {
            if (hit("status")) return;
            res.set_content(dump_line(testing::done_status(req.matches[1], {"v.mp4"})),
                            "application/json");
          });
    s.Get("/files/v.mp4", [this](const httplib::Request&, httplib::Response& res) {
      if (hit("file")) return;
      res.set_content("vertical clip bytes", "video/mp4");
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }

  // Arms the kill at the `nth` request of `kind`; an empty kind kills nothing. The program is
  // given with set_target once started: a request that comes first waits for it.
  void arm(std::string kind, int nth) {
    std::lock_guard lock(mutex_);
    kind_ = std::move(kind);
    nth_ = nth;
    seen_ = 0;
    pid_ = -1;
    killed_ = false;
  }
  void set_target(pid_t pid) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    changed_.notify_all();
  }
  bool killed() const {
    std::lock_guard lock(mutex_);
    return killed_;
  }
  std::vector<std::size_t> upload_sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  bool hit(const std::string& kind) {
    std::unique_lock lock(mutex_);
    if (kind != kind_ || ++seen_ != nth_) return false;
    changed_.wait(lock, [this] { return pid_ > 0; });
    ::kill(pid_, SIGKILL);
    killed_ = true;
    // No answer leaves before the program is gone.
    for (int i = 0; i < 3000 && !gone(pid_); ++i) std::this_thread::sleep_for(1ms);
    return true;
  }
  static bool gone(pid_t pid) {
    const std::string stat = testing::read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string kind_;
  int nth_ = 0, seen_ = 0, ids_ = 0;
  pid_t pid_ = -1;
  bool killed_ = false;
  std::vector<std::size_t> sizes_;
  testing::LoopbackHttpServer server_;
};

TEST(JournalKills, ARetryPassOfParkedJobsKilledAtEveryStepIsFinishedOnceLater) {
  struct Kill {
    const char* kind;
    int nth;
  };
  // Three parked jobs, run in name order: a kill at the nth request of a kind falls in the
  // first or the second job, with the others still parked.
  const Kill kills[] = {{"me", 1}, {"upload", 1}, {"status", 1}, {"file", 1},
                        {"me", 2}, {"upload", 2}, {"status", 2}, {"file", 2}};
  for (const auto& kill : kills) {
    SCOPED_TRACE(std::string(kill.kind) + " #" + std::to_string(kill.nth));
    KillingService service;
    Library lib(service.url());
    std::map<std::string, std::size_t> sizes;
    for (int i = 0; i < 3; ++i)
      sizes[lib.park("k" + std::to_string(i) + "_raw.mp4", size_of(0, i)).string()] = size_of(0, i);

    service.arm(kill.kind, kill.nth);
    auto killed_run = lib.start({"retry"}, false);
    service.set_target(killed_run->pid());
    Ran first = Library::finish(*killed_run);
    ASSERT_TRUE(service.killed()) << "the kill point was never reached: " << first.err;
    service.arm("", 0);

    // What the kill left: jobs still parked, and the one in flight.
    bool parked = false, in_flight = false;
    for (const auto& name : list_names(lib.folder("pending"))) {
      parked = parked || name.ends_with(".json");
      in_flight = in_flight || name.ends_with(".json.run");
    }
    EXPECT_TRUE(parked);
    EXPECT_TRUE(in_flight);

    Ran later = lib.run({"retry"}, false);
    ASSERT_EQ(later.status, 0) << later.err;
    for (const auto& outcome : later.outcomes)
      EXPECT_EQ(outcome["status"], "done") << dump_line(outcome);
    // Every job finished once: one sidecar each, saying done.
    std::map<std::string, int> done, want;
    for (const auto& name : list_names(lib.folder("formatted"))) {
      if (!name.ends_with(".json")) continue;
      Json sidecar = parse_json_or_discarded(testing::read_file(lib.folder("formatted") / name));
      EXPECT_EQ(sidecar["status"], "done") << name;
      ++done[sidecar.value("raw", std::string())];
    }
    for (const auto& [raw, size] : sizes) want[raw] = 1;
    EXPECT_EQ(done, want);
    EXPECT_EQ(list_names(lib.folder("pending")), std::vector<std::string>{});

    // Each raw clip went whole, once; twice only when the kill took the 201 of its first upload.
    std::map<std::size_t, int> sent, want_sent;
    for (auto size : service.upload_sizes()) ++sent[size];
    for (const auto& [raw, size] : sizes) want_sent[size] = 1;
    if (std::string(kill.kind) == "upload") ++want_sent[size_of(0, kill.nth - 1)];
    EXPECT_EQ(sent, want_sent);
  }
}

}  // namespace
}  // namespace vextrel
