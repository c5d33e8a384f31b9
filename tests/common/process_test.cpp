/*
 * Runs real programs through run_process and looks names up with which, checking exit status,
 * captured output, time-outs and inherited descriptors. The children are small Unix commands and
 * shell scripts, and process_gone reads /proc, so the tests need Linux. Every test builds its own
 * options and, where it needs files, its own temporary folder, so nothing passes from one test to
 * the next.
 */
#include "vextrel_client/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "support/media.h"
#include "support/temp_dir.h"

namespace vextrel {
namespace {

using testing::TempDir;

// True once the process is gone or a zombie; waits a bounded while for the kill to land.
bool process_gone(pid_t pid) {
  // 500 tries 10 ms apart give the kill about five seconds to land.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    // A failed read means the entry has left /proc. The state is the third field only while the
    // command name holds no space, as with "(sleep)".
    if (!(stat >> pid_field >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RunProcess, CapturesOutputAndExitStatus) {
  struct Case {
    std::string script;
    std::string stdin_data;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {"printf 'a b'; printf oops >&2; exit 0", "", 0, "a b", "oops"},
      {"exit 3", "", 3, "", ""},
      {"cat; echo done >&2", "piped\nin", 0, "piped\nin", "done\n"},
      // Arguments reach the program as they are: no shell in between.
      {"printf '%s|' \"$@\"", "", 0, "x y|$HOME|;rm|", ""},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.timeout = 30;
    if (!c.stdin_data.empty()) options.stdin_data = c.stdin_data;
    // The "sh" after the script becomes $0, so "$@" holds just the last three arguments. printf
    // reuses its format for each of them, which gives "x y|$HOME|;rm|".
    auto r = run_process({"sh", "-c", c.script, "sh", "x y", "$HOME", ";rm"}, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
  }
}

TEST(RunProcess, ChildThatIgnoresItsInputDoesNotEndTheCaller) {
  ProcessOptions options;
  options.timeout = 30;
  options.stdin_data = std::string(4 << 20, 'x');  // far more than a pipe holds
  // The child exits without reading, so the write meets a closed pipe. An unhandled SIGPIPE would
  // end the whole test program here.
  auto r = run_process({"true"}, options);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, TimeOutKillsTheChildAndWhatItStarted) {
  TempDir dir;
  ProcessOptions options;
  // The script prints the background sleep's process id, which is how the test can find it
  // afterwards; wait keeps the shell alive past the time-out.
  options.timeout = 0.3;
  // The helper keeps the output pipe open after the shell is gone.
  auto r = run_process({"sh", "-c", "sleep 60 & echo $!; wait"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  ASSERT_FALSE(r.out.empty());
  EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(r.out))));
}

TEST(RunProcess, TimeOutAlsoAppliesWhenOutputIsNotCaptured) {
  ProcessOptions options;
  options.timeout = 0.3;
  options.capture_output = false;
  auto r = run_process({"sleep", "60"}, options);
  EXPECT_TRUE(r.timed_out);
}

TEST(RunProcess, ChildHoldsTheKeptDescriptorAndNoOther) {
  int kept[2], other[2];
  // Both pipes are marked close-on-exec, so the kept descriptor reaches the child only if
  // run_process clears that mark.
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
  // A failed first echo would also give a non-zero exit, so the five bytes of "kept\n" prove that
  // the kept descriptor worked.
  EXPECT_EQ(::read(kept[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "kept\n");
  // Zero means end of file, which needs the parent's write end closed first; otherwise this read
  // would block.
  EXPECT_EQ(::read(other[0], buf, sizeof buf), 0);
  ::close(kept[0]);
  ::close(other[0]);
}

TEST(RunProcess, MissingProgramCannotStart) {
  TempDir dir;
  testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  // Three ways to fail: a bare name not on the search path, a path to nothing, and a file without
  // execute permission.
  for (const std::string& name : {std::string("vextrel-no-such-program"),
                                  (dir / "missing").string(), (dir / "not-executable").string()}) {
    EXPECT_THROW(run_process({name}), std::system_error) << name;
  }
  EXPECT_THROW(run_process({}), std::system_error);
}

TEST(Which, FindsExecutablesOnTheSearchPath) {
  TempDir dir;
  testing::write_script(dir / "tool", "exit 0");
  testing::write_file(dir / "plain", "data");
  // The first folder does not exist, so the search has to carry on to the second.
  testing::ScopedEnv path("PATH", (dir / "none").string() + ":" + dir.path().string());
  EXPECT_EQ(which("tool"), (dir / "tool").string());
  EXPECT_EQ(which("plain"), std::nullopt);
  EXPECT_EQ(which("absent"), std::nullopt);
  EXPECT_EQ(which((dir / "tool").string()), (dir / "tool").string());
  EXPECT_EQ(which(""), std::nullopt);
}

}  // namespace
}  // namespace vextrel
