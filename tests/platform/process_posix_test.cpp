// Child processes: what only POSIX systems have (process groups, the parent-death signal on
// Linux, kept descriptors, PATH split at ':').
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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
