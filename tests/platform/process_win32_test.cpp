// Child processes: what only Windows has (job objects, PATHEXT, ';' in PATH, batch files) and
// the Toolhelp32 look for a running OBS.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "vextrel_platform/obs_process.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"
#include "vextrel_platform/process_id.h"
#include "vextrel_platform/utf16_win32.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::wait_until;

const std::string HELPER = VEXTREL_CHILD_HELPER;

long wait_for_pid(const fs::path& file) {
  EXPECT_TRUE(wait_until(30s, 10ms, [&] { return !testing::read_file_or_empty(file).empty(); }))
      << file;
  return std::stol(testing::read_file(file));
}

// A variable of this process's environment, put back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t old[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, old, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(old, n);
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// The helper that starts a grandchild (in `dir`, writing its id to "grandchild") and then
// writes its own id to "child" and sleeps.
std::vector<std::string> child_with_grandchild(const TempDir& dir) {
  const std::string d = path_utf8(dir.path());
  return {HELPER,
          "start=" + d,
          HELPER,
          "pidfile=" + path_utf8(dir / "grandchild"),
          "out=ready",
          "sleep=60000",
          "end-start",
          "pidfile=" + path_utf8(dir / "child"),
          "sleep=60000"};
}

TEST(RunProcessJob, TheTimeOutEndsTheChildAndItsGrandchild) {
  TempDir dir;
  ProcessOptions options;
  options.timeout = 5;  // time enough to start both
  auto r = run_process(child_with_grandchild(dir), options);
  EXPECT_TRUE(r.timed_out);
  const long child = wait_for_pid(dir / "child"), grandchild = wait_for_pid(dir / "grandchild");
  EXPECT_TRUE(
      wait_until(30s, 10ms, [&] { return !process_alive(child) && !process_alive(grandchild); }));
}

TEST(RunProcessJob, TheTreeEndsWithTheProgramThatRanIt) {
  TempDir dir;
  // The outer helper runs the tree on a thread and ends as soon as the tree is up; its job
  // handle closes with it, and nothing else ends the tree.
  std::vector<std::string> argv = {HELPER, "background"};
  for (const auto& a : child_with_grandchild(dir)) argv.push_back(a);
  argv.push_back("end-background");
  argv.push_back("waitfile=" + path_utf8(dir / "child"));
  ChildProcess outer(argv, dir / "outer.out", dir / "outer.err");
  const long child = wait_for_pid(dir / "child"), grandchild = wait_for_pid(dir / "grandchild");
  ASSERT_TRUE(wait_until(30s, 10ms, [&] { return outer.poll().has_value(); }));
  EXPECT_EQ(outer.poll(), 0);
  EXPECT_TRUE(
      wait_until(30s, 10ms, [&] { return !process_alive(child) && !process_alive(grandchild); }));
}

// The program that ran the tree is ended from outside (TerminateProcess, as Task Manager or a
// crash ends it) while the tree runs: its job handle closes with it, and so the tree ends.
TEST(RunProcessJob, TheTreeEndsWhenTheProgramThatRanItIsTerminated) {
  TempDir dir;
  std::wstring command = L"\"" + utf16::widen(HELPER) + L"\" background";
  for (const auto& a : child_with_grandchild(dir)) command += L" \"" + utf16::widen(a) + L"\"";
  command += L" end-background sleep=60000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi));
  const long child = wait_for_pid(dir / "child"), grandchild = wait_for_pid(dir / "grandchild");
  EXPECT_TRUE(::TerminateProcess(pi.hProcess, 9));
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  EXPECT_TRUE(wait_until(30s, 10ms, [&] {
    return !process_alive(child) && !process_alive(grandchild);
  })) << "the tree outlived the program that ran it";
  for (long pid : {child, grandchild}) {
    if (HANDLE left = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
      ::TerminateProcess(left, 1);
      ::CloseHandle(left);
    }
  }
}

// The child's priority class, read from here while it waits; the idle class with the option
// and the normal one without.
TEST(RunProcessJob, LowPriorityStartsTheChildInTheIdleClass) {
  struct Case {
    bool low;
    DWORD priority_class;
  } cases[] = {{true, IDLE_PRIORITY_CLASS}, {false, NORMAL_PRIORITY_CLASS}};
  for (const auto& c : cases) {
    TempDir dir;
    ProcessOptions options;
    options.timeout = 60;
    options.low_priority = c.low;
    std::thread run([&] {
      run_process({HELPER, "pidfile=" + path_utf8(dir / "pid"),
                   "waitfile=" + path_utf8(dir / "go")},
                  options);
    });
    const DWORD pid = static_cast<DWORD>(wait_for_pid(dir / "pid"));
    HANDLE child = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    EXPECT_NE(child, nullptr);
    if (child) {
      EXPECT_EQ(::GetPriorityClass(child), c.priority_class) << "low=" << c.low;
      ::CloseHandle(child);
    }
    testing::write_file(dir / "go", "");
    run.join();
  }
}

TEST(RunProcessJob, ChildProcessKillEndsItsGrandchildToo) {
  TempDir dir;
  ChildProcess child(child_with_grandchild(dir), dir / "c.out", dir / "c.err");
  const long pid = wait_for_pid(dir / "child"), grandchild = wait_for_pid(dir / "grandchild");
  child.kill();
  EXPECT_EQ(child.poll(), 137);
  EXPECT_TRUE(
      wait_until(30s, 10ms, [&] { return !process_alive(pid) && !process_alive(grandchild); }));
}

TEST(RunProcessWindows, AKeptDescriptorAndBatchFilesAreRefused) {
  TempDir dir;
  ProcessOptions options;
  options.keep_fd = 3;
  EXPECT_THROW(run_process({HELPER}, options), std::system_error);
  testing::write_file(dir / "script.bat", "@echo hello\r\n");
  testing::write_file(dir / "script.cmd", "@echo hello\r\n");
  for (const char* name : {"script.bat", "script.cmd"}) {
    EXPECT_THROW(run_process({path_utf8(dir / name)}), std::system_error) << name;
    EXPECT_THROW(spawn_detached({path_utf8(dir / name)}), std::system_error) << name;
  }
}

TEST(WhichWindows, SearchesPathWithTheExtensionsOfPathext) {
  TempDir dir;
  const fs::path folder = dir.path() / utf8_path("Vidéo ビデオ");
  fs::create_directories(folder);
  fs::copy_file(utf8_path(HELPER), folder / "tool.exe");
  testing::write_file(folder / "plain", "data");
  testing::write_file(folder / "script.cmd", "@echo hi\r\n");
  ScopedVariable path(L"PATH", (dir / "none").wstring() + L";;\"" + folder.wstring() + L"\"");
  ScopedVariable pathext(L"PATHEXT", L".COM;.EXE");
  const std::string tool = path_utf8(folder / "tool.exe");
  EXPECT_EQ(which("tool"), tool);
  EXPECT_EQ(which("TOOL"), tool);  // the name as the folder has it
  EXPECT_EQ(which("tool.exe"), tool);
  EXPECT_EQ(which("plain"), std::nullopt);
  EXPECT_EQ(which("script"), std::nullopt);  // .CMD is not in PATHEXT here
  EXPECT_EQ(which(path_utf8(folder / "tool")), tool);
  std::string forward = path_utf8(folder / "tool.exe");
  for (auto& c : forward)
    if (c == '\\') c = '/';
  EXPECT_EQ(which(forward), forward);
  // Found on PATH and run: the non-ASCII folder makes it through to CreateProcessW.
  EXPECT_EQ(run_process({"tool", "out=ran"}).out, "ran");
}

TEST(SearchPathFolders, SplitAtSemicolonsOutsideQuotes) {
  EXPECT_EQ(search_path_folders("C:\\a;;\"C:\\b;c\";C:\\d e;"),
            (std::vector<std::string>{"C:\\a", "C:\\b;c", "C:\\d e"}));
  EXPECT_EQ(search_path_folders(""), std::vector<std::string>{});
}

TEST(ExecutableFileName, EndsInExe) {
  EXPECT_EQ(executable_file_name("Vextrel"), "Vextrel.exe");
}

TEST(ObsRunning, FindsObs64ByNameWithoutRegardToCase) {
  TempDir dir;
  ASSERT_FALSE(obs_running()) << "an OBS Studio runs already";
  fs::copy_file(utf8_path(HELPER), dir / "OBS64.exe");
  ChildProcess obs({path_utf8(dir / "OBS64.exe"), "out=up", "sleep=60000"}, dir / "obs.out",
                   dir / "obs.err");
  ASSERT_TRUE(wait_until(30s, 10ms, [&] { return !obs.read_output().empty(); }));
  EXPECT_TRUE(obs_running());
  obs.kill();
  EXPECT_TRUE(wait_until(30s, 10ms, [&] { return !obs_running(); }));
}

}  // namespace
}  // namespace vextrel
