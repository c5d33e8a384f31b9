// Child processes: what only POSIX systems have (process groups, the parent-death signal on
// Linux, kept descriptors, PATH split at ':').
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_platform/posix_process.h"

namespace vextrel {
namespace {

using testing::TempDir;

// True once the process is gone or a zombie; waits a bounded while for the kill to land.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RunProcess, TimeOutKillsTheChildAndWhatItStarted) {
  ProcessOptions options;
  options.timeout = 0.3;
  // The helper keeps the output pipe open after the shell is gone.
  auto r = run_process({"sh", "-c", "sleep 60 & echo $!; wait"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  ASSERT_FALSE(r.out.empty());
  EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(r.out))));
}

TEST(RunProcess, ChildHoldsTheKeptDescriptorAndNoOther) {
  int kept[2], other[2];
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  ProcessOptions options;
  options.timeout = 30;
  options.keep_fd = kept[1];
  const std::string script = "echo kept >&" + std::to_string(kept[1]) + " && echo other >&" +
                             std::to_string(other[1]) + " 2>/dev/null";
  auto r = run_process({"sh", "-c", script}, options);
  ::close(kept[1]);
  ::close(other[1]);
  EXPECT_NE(r.exit_code, 0);  // the second descriptor was closed on exec
  char buf[16] = {};
  EXPECT_EQ(::read(kept[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "kept\n");
  EXPECT_EQ(::read(other[0], buf, sizeof buf), 0);
  ::close(kept[0]);
  ::close(other[0]);
}

TEST(RunProcess, AFileWithoutTheExecutePermissionCannotStart) {
  TempDir dir;
  testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  EXPECT_THROW(run_process({(dir / "not-executable").string()}), std::system_error);
}

// "<nice> <policy>" from a /proc/<pid>/stat line (fields 19 and 41; the command name in
// field 2 holds no space here).
std::string nice_and_policy(const std::string& stat_line) {
  std::istringstream in(stat_line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields.size() >= 41 ? fields[18] + " " + fields[40] : "?";
}

// Linux: the child reports its own nice value, scheduling policy (SCHED_IDLE is 5) and I/O
// class, and so does a program it starts. Without the option it keeps this program's.
TEST(RunProcess, LowPriorityRunsTheChildAndWhatItStartsAtIdlePriority) {
  const std::string own = nice_and_policy(testing::read_file("/proc/self/stat"));
  const std::string own_io =
      run_process({"ionice", "-p", std::to_string(::getpid())}).out;
  ASSERT_NE(own, "19 5") << "this test needs to run at a normal priority";
  struct Case {
    bool low;
    std::string stat, io;
  } cases[] = {{true, "19 5", "idle\n"}, {false, own, own_io}};
  for (const auto& c : cases) {
    ProcessOptions options;
    options.timeout = 30;
    options.low_priority = c.low;
    // $$ is the shell run_process started; `cat /proc/self/stat` reads cat's own, a program
    // the child started.
    auto r = run_process(
        {"sh", "-c", "cat /proc/$$/stat /proc/self/stat; ionice -p $$"},
        options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string child, grandchild, io;
    std::getline(lines, child);
    std::getline(lines, grandchild);
    std::getline(lines, io);
    EXPECT_EQ(nice_and_policy(child), c.stat) << "low=" << c.low;
    EXPECT_EQ(nice_and_policy(grandchild), c.stat) << "low=" << c.low;
    EXPECT_EQ(io + "\n", c.io) << "low=" << c.low;
  }
}

TEST(StartProcess, TheChildRunsInAGroupOfItsOwnAndEndsWithTheThreadThatStartedIt) {
  pid_t pid = -1;
  std::thread starter([&] { pid = start_process({"sleep", "60"}, 0, 1, 2); });
  starter.join();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));  // Linux: the parent-death signal came with the thread's end
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  TempDir dir;
  pid = start_process({"sh", "-c", "ps -o pgid= -p $$ > \"$0\"", (dir / "pgid").string()}, 0, 1,
                      2);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(std::stol(testing::read_file(dir / "pgid")), pid);
}

TEST(Which, FindsExecutablesOnTheSearchPath) {
  TempDir dir;
  testing::write_script(dir / "tool", "exit 0");
  testing::write_file(dir / "plain", "data");
  testing::ScopedEnv path("PATH", (dir / "none").string() + ":" + dir.path().string());
  EXPECT_EQ(which("tool"), (dir / "tool").string());
  EXPECT_EQ(which("plain"), std::nullopt);
  EXPECT_EQ(which("absent"), std::nullopt);
  EXPECT_EQ(which((dir / "tool").string()), (dir / "tool").string());
  EXPECT_EQ(which(""), std::nullopt);
}

TEST(SearchPathFolders, SplitAtColonsWithoutEmptyEntries) {
  EXPECT_EQ(search_path_folders("/a:/b c::/d:"), (std::vector<std::string>{"/a", "/b c", "/d"}));
  EXPECT_EQ(search_path_folders(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace vextrel
