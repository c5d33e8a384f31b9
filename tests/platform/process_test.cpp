// Child processes on every system, with a small helper program as the child (its actions are
// listed in child_helper.cpp).
#include "vextrel_platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process_id.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::wait_until;

const std::string HELPER = VEXTREL_CHILD_HELPER;

// The program goes in front, so the actions become its arguments in the order given. The list is
// taken by value, which leaves the caller's own list unchanged when the program is inserted.
std::vector<std::string> helper(std::vector<std::string> actions) {
  actions.insert(actions.begin(), HELPER);
  return actions;
}

TEST(RunProcess, CapturesOutputAndExitStatus) {
  // In the "args" case the expected text has a '|' after each argument, so the empty one shows up
  // as "||" and would be missed if it were dropped on the way.
  struct Case {
    std::vector<std::string> actions;
    std::string stdin_data;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{"out=a b", "err=oops"}, "", 0, "a b", "oops"},
      {{"exit=3"}, "", 3, "", ""},
      {{"cat", "err=done"}, "piped\nin", 0, "piped\nin", "done"},
      // Arguments reach the program as they are: no shell in between, nothing re-quoted or
      // re-encoded on the way.
      {{"args", "x y", "$HOME", ";rm", "%PATH%", "Vidéo ビデオ", "say \"hi\"", "back\\slash\\",
        "end\\\"", "", "tab\there"},
       "",
       0,
       "x y|$HOME|;rm|%PATH%|Vidéo ビデオ|say \"hi\"|back\\slash\\|end\\\"||tab\there|",
       ""},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.timeout = 60;
    // An empty string leaves stdin_data unset, so only the "cat" case runs with input.
    if (!c.stdin_data.empty()) options.stdin_data = c.stdin_data;
    auto r = run_process(helper(c.actions), options);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.actions[0];
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out) << c.actions[0];
    EXPECT_EQ(r.err, c.err) << c.actions[0];
  }
}

// 4 MiB cannot fit in the pipe, so the caller is still writing when the child exits and the write
// fails. On POSIX a write to a pipe without a reader raises SIGPIPE, which by default ends the
// writing process. The run must survive that and still report the child's own exit status.
TEST(RunProcess, ChildThatIgnoresItsInputDoesNotEndTheCaller) {
  ProcessOptions options;
  options.timeout = 60;
  options.stdin_data = std::string(4 << 20, 'x');  // far more than a pipe holds
  auto r = run_process(helper({"exit=0"}), options);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, EnvironmentOverridesAreAddedOrReplace) {
  ProcessOptions options;
  options.timeout = 60;
  options.env_overrides = {"VEXTREL_TEST_VALUE=Vidéo ビデオ", "PATH=vextrel-test-path"};
  auto r = run_process(helper({"env=VEXTREL_TEST_VALUE", "out=|", "env=PATH"}), options);
  EXPECT_EQ(r.out, "Vidéo ビデオ|vextrel-test-path");
  // The second run has no overrides and must not see the value: the first run changed the child's
  // environment, not this process's.
  EXPECT_EQ(run_process(helper({"env=VEXTREL_TEST_VALUE"})).out, "<unset>");
}

TEST(RunProcess, TimeOutEndsTheChild) {
  // Runs with and without captured output both have to keep the limit.
  for (bool capture : {true, false}) {
    ProcessOptions options;
    options.timeout = 0.3;
    options.capture_output = capture;
    auto r = run_process(helper({"sleep=60000"}), options);
    EXPECT_TRUE(r.timed_out) << capture;
    EXPECT_EQ(r.exit_code, -1) << capture;
  }
}

// A processor-time limit counts what the child uses, not how long it takes: a child that
// waits goes past it (and ends at the wall-clock limit when it waits too long), a child that
// keeps a processor busy is ended by it.
TEST(RunProcess, ProcessorTimeLimitCountsOnlyTheTimeTheChildUses) {
  // Sleeping 1.5 s passes the 0.3 s processor-time limit untouched. Sleeping 60 s meets the 1 s
  // wall-clock limit, so only timed_out is set. The busy child meets the processor limit long
  // before its 60 s wall-clock limit, and then both flags are set: cpu_timed_out tells which limit
  // it was, timed_out that it was ended at all.
  struct Case {
    std::string action;
    double timeout;
    bool timed_out, cpu_timed_out;
  } cases[] = {
      {"sleep=1500", 60, false, false},
      {"sleep=60000", 1, true, false},
      {"burn=60000", 60, true, true},
  };
  for (const auto& c : cases) {
    for (bool capture : {true, false}) {
      ProcessOptions options;
      options.timeout = c.timeout;
      options.cpu_timeout = 0.3;
      options.capture_output = capture;
      std::vector<std::string> actions = {c.action};
      // This action comes after the sleep or burn, so "finished" proves the child got to its end,
      // and a child ended by a limit leaves the output empty.
      if (capture) actions.push_back("out=finished");
      auto r = run_process(helper(actions), options);
      const std::string what = c.action + (capture ? " captured" : "");
      EXPECT_EQ(r.timed_out, c.timed_out) << what;
      EXPECT_EQ(r.cpu_timed_out, c.cpu_timed_out) << what;
      EXPECT_EQ(r.exit_code, c.timed_out ? -1 : 0) << what;
      if (capture) {
        EXPECT_EQ(r.out, c.timed_out ? "" : "finished") << what;
      }
    }
  }
}

// A paused child runs no instruction: one that would use up its processor time at once
// is still running while it is paused, and reaches its limit once it may go on. A child
// paused and resumed again and again ends as it would have.
TEST(RunProcess, AChildIsPausedWhileItMayNotRun) {
  for (bool capture : {true, false}) {
    // Atomic because may_run reads and counts while this thread sets the flag and checks the
    // count, with run_process on another thread.
    std::atomic<bool> allowed = false;
    std::atomic<int> asked = 0;
    ProcessOptions options;
    options.cpu_timeout = 0.3;
    options.timeout = 120;
    options.capture_output = capture;
    options.may_run = [&] {
      ++asked;
      return allowed.load();
    };
    // The async policy is needed: a deferred call would not start, and wait_for would return
    // deferred instead of timeout. The lambda uses options by reference, so the run has to end
    // before this loop pass does; get() below waits for that.
    auto run = std::async(std::launch::async,
                          [&] { return run_process(helper({"burn=120000"}), options); });
    // Left to run, the busy child would use its 0.3 s of processor time well within these 1.5 s
    // and the future would be ready.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
        << "a paused child used up its processor time";
    EXPECT_GT(asked.load(), 0);
    allowed = true;
    const ProcessResult r = run.get();
    EXPECT_TRUE(r.cpu_timed_out) << capture;
  }
  ProcessOptions options;
  std::atomic<int> asked = 0;
  // Odd calls answer no and even calls yes, so the child is refused first, allowed next, and so
  // on. A count above 1 at the end means both answers were given.
  options.may_run = [&] { return ++asked % 2 == 0; };
  const ProcessResult r = run_process(helper({"burn=300", "out=finished"}), options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "finished");
  EXPECT_GT(asked.load(), 1);
}

TEST(SetRunLimits, LowPriorityCountsProcessorTimeWithALongWallClockLimit) {
  for (bool low : {true, false}) {
    ProcessOptions options;
    options.low_priority = low;
    // A value set beforehand shows that set_run_limits replaces it (600 at low priority) or clears
    // it (at normal priority) instead of leaving it.
    options.cpu_timeout = 1;
    set_run_limits(options, 600, 86400);
    EXPECT_EQ(options.timeout, low ? 86400 : 600) << low;
    EXPECT_EQ(options.cpu_timeout, low ? std::optional<double>(600) : std::nullopt) << low;
  }
}

TEST(RunProcess, MissingProgramCannotStart) {
  TempDir dir;
  // This file exists but is no program, so finding a file at the path is not enough for a start.
  testing::write_file(dir / "not-a-program", "data");
  for (const std::string& name : {std::string("vextrel-no-such-program"),
                                  path_utf8(dir / "missing"), path_utf8(dir / "not-a-program")}) {
    EXPECT_THROW(run_process({name}), std::system_error) << name;
    EXPECT_THROW(spawn_detached({name}), std::system_error) << name;
  }
  // An empty command line names no program and fails with the same exception type.
  EXPECT_THROW(run_process({}), std::system_error);
}

TEST(Which, TakesAPathToAProgramAsItIs) {
  TempDir dir;
  const fs::path program = dir / executable_file_name("tool");
  // A copy of the helper gives a real program under a name this system accepts as executable.
  fs::copy_file(utf8_path(HELPER), program);
  testing::write_file(dir / "plain", "data");
  EXPECT_EQ(which(path_utf8(program)), path_utf8(program));
  EXPECT_TRUE(is_executable(program));
  EXPECT_EQ(which(path_utf8(dir / "plain")), std::nullopt);
  EXPECT_FALSE(is_executable(dir / "missing"));
  EXPECT_FALSE(is_executable(dir.path()));  // a folder is no program
  EXPECT_EQ(which("vextrel-no-such-program"), std::nullopt);
  EXPECT_EQ(which(""), std::nullopt);
}

TEST(ChildProcess, OutputIsReadAsItGrowsAndTheStatusKept) {
  TempDir dir;
  // The child stops at "waitfile" until the test creates "go", so everything checked before then
  // sees a running child that has written only "first".
  ChildProcess child(helper({"out=first\n", "waitfile=" + path_utf8(dir / "go"), "out=second",
                             "err=problem", "exit=4"}),
                     dir / "run.out", dir / "run.err");
  std::string output;
  // read_output gives only what is new since the last call, so the pieces are added up until the
  // whole line is there.
  ASSERT_TRUE(wait_until(30s, 10ms, [&] { return (output += child.read_output()) == "first\n"; }));
  EXPECT_EQ(child.poll(), std::nullopt);
  testing::write_file(dir / "go", "");
  ASSERT_TRUE(wait_until(30s, 10ms, [&] { return child.poll().has_value(); }));
  // The wait above already saw the status; polling again must give the same one.
  EXPECT_EQ(child.poll(), 4);
  EXPECT_EQ(child.read_output(), "second");
  EXPECT_EQ(testing::read_file(dir / "run.err"), "problem");
}

TEST(ChildProcess, KillEndsItAndDestroyingKillsIt) {
  TempDir dir;
  ChildProcess child(helper({"sleep=60000"}), dir / "a.out", dir / "a.err");
  child.kill(std::chrono::milliseconds(5000));
  // No waiting here: once kill returns, the status must already be there.
  ASSERT_TRUE(child.poll().has_value());
  EXPECT_NE(child.poll(), 0);

  // Destroying one that still runs ends it.
  long pid = 0;
  {
    ChildProcess again(helper({"pidfile=" + path_utf8(dir / "pid"), "sleep=60000"}),
                       dir / "b.out", dir / "b.err");
    // The id file shows that the child is up and gives the id to look for after the object is
    // gone.
    ASSERT_TRUE(
        wait_until(30s, 10ms, [&] { return !testing::read_file_or_empty(dir / "pid").empty(); }));
    pid = std::stol(testing::read_file(dir / "pid"));
    EXPECT_TRUE(process_alive(pid));
  }
  EXPECT_TRUE(wait_until(30s, 10ms, [&] { return !process_alive(pid); }));
}

TEST(ChildProcess, ADetachedChildRunsOnAlone) {
  TempDir dir;
  {
    // "go" is written only after this object is destroyed, so "done" can come only from a child
    // that outlived it.
    ChildProcess child(helper({"waitfile=" + path_utf8(dir / "go"), "out=done"}), dir / "c.out",
                       dir / "c.err");
    child.detach();
    EXPECT_EQ(child.poll(), std::nullopt);
  }
  testing::write_file(dir / "go", "");
  EXPECT_TRUE(
      wait_until(30s, 10ms, [&] { return testing::read_file_or_empty(dir / "c.out") == "done"; }));
}

TEST(ChildProcess, AProgramThatCannotStartThrows) {
  TempDir dir;
  EXPECT_THROW(ChildProcess({path_utf8(dir / "missing")}, dir / "d.out", dir / "d.err"),
               std::system_error);
  EXPECT_THROW(ChildProcess({}, dir / "d.out", dir / "d.err"), std::system_error);
}

}  // namespace
}  // namespace vextrel
