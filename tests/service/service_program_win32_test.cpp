// The vextrel-service.exe program under Windows: TerminateProcess of the service while it
// formats a clip. Its FFmpeg runs are in a job object that is killed when the service ends,
// however it ends, so none outlives it and writes on while the next start formats the clip.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service_helpers.h"
#include "support/temp_dir.h"
#include "support/wine.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"
#include "vextrel_platform/utf16_win32.h"
#include "vextrel_service/secrets.h"
#include "vextrel_service/service.h"

namespace vextrel::service {
namespace {

using namespace std::chrono_literals;
using vextrel::testing::TempDir;

// The Windows FFmpeg goes first on PATH for every test of this program, as "ffmpeg" and
// "ffprobe". Under Wine a host path is reached through the Z: drive.
const bool ffmpeg_on_path = [] {
  std::string dir = VEXTREL_FFMPEG_DIR;
  if (!dir.empty() && dir[0] == '/' && vextrel::testing::under_wine()) dir = "Z:" + dir;
  set_environment_value("PATH", path_utf8(utf8_path(dir)) + ";" +
                                    environment_value("PATH").value_or(""));
  return true;
}();

// vextrel-service.exe (or another program) started with its standard output into a file.
struct ServiceRun {
  PROCESS_INFORMATION info{};
  std::filesystem::path output;

  ServiceRun(const std::vector<std::string>& args, const std::filesystem::path& out,
             const std::string& program = VEXTREL_SERVICE_EXE)
      : output(out) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = ::CreateFileW(out.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                0, nullptr);
    std::wstring command = L"\"" + utf16::widen(program) + L"\"";
    for (const auto& a : args) command += L" \"" + utf16::widen(a) + L"\"";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = null;
    start.hStdOutput = file;
    start.hStdError = null;
    EXPECT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &start, &info));
    ::CloseHandle(file);
    ::CloseHandle(null);
  }
  ~ServiceRun() {
    if (info.hProcess) {
      ::TerminateProcess(info.hProcess, 1);
      ::WaitForSingleObject(info.hProcess, 30000);
      ::CloseHandle(info.hProcess);
      ::CloseHandle(info.hThread);
    }
  }

  // The port of its first line, "listening on http://127.0.0.1:PORT"; 0 when none came.
  int port() const {
    for (int i = 0; i < 600; ++i) {
      std::string text = vextrel::testing::read_file_or_empty(output);
      std::smatch m;
      if (std::regex_search(text, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+)\r?\n)")))
        return std::stoi(m[1]);
      if (::WaitForSingleObject(info.hProcess, 100) == WAIT_OBJECT_0) return 0;
    }
    return 0;
  }
};

// The top-level window of class `window_class` that the process `pid` made; null when none.
HWND window_of(DWORD pid, const wchar_t* window_class) {
  struct Search {
    DWORD pid;
    const wchar_t* window_class;
    HWND found = nullptr;
  } search{pid, window_class};
  ::EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64] = {};
        ::GetClassNameW(hwnd, name, 64);
        if (owner != s.pid || wcscmp(name, s.window_class) != 0) return TRUE;
        s.found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The ffmpeg.exe processes that `parent` started, open to wait for them.
std::vector<HANDLE> ffmpeg_children(DWORD parent) {
  std::vector<HANDLE> out;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != parent || _wcsicmp(entry.szExeFile, L"ffmpeg.exe") != 0)
      continue;
    if (HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 entry.th32ProcessID))
      out.push_back(h);
  }
  ::CloseHandle(snapshot);
  return out;
}

TEST(ServiceProgram, FFmpegRunsDieWithTheTerminatedServiceAndTheClipIsStillMade) {
  using vextrel::service::testing::make_video;
  using vextrel::service::testing::TestVideo;
  TempDir dir;
  const auto data = dir.path() / "data";
  // Long enough that its encode is still going when the service is ended.
  make_video(dir.path() / "long.mp4", TestVideo{640, 360, 60, 25, true, true});

  // A clip that an earlier run received and left queued.
  const std::string clip_id = testing::seed_queued_clip(data, dir.path() / "long.mp4");
  const std::vector<std::string> args = {"--port", "0", "--data", path_utf8(data),
                                         "--ffmpeg-threads", "1"};
  {
    ServiceRun first(args, dir.path() / "first.txt");
    ASSERT_NE(first.port(), 0) << "the service did not start";
    std::vector<HANDLE> runs;
    for (int i = 0; i < 600 && runs.empty(); ++i) {
      runs = ffmpeg_children(first.info.dwProcessId);
      if (runs.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(runs.empty()) << "FFmpeg never started";
    // Ended at once, while it still starts the other runs of the clip's picture. The runs
    // that still encode then must end with it. (A job closed with its program ends its
    // processes with exit code 0, so the code does not tell a finished run from an ended one;
    // whether it still ran just before does.) Under Wine, a run that its job ends while its Unix
    // process is still starting is gone for Windows but leaves that Unix process behind;
    // cmake/toolchains/wine-run.sh ends it.
    std::vector<HANDLE> running;
    for (HANDLE run : runs) {
      if (::WaitForSingleObject(run, 0) == WAIT_TIMEOUT)
        running.push_back(run);
      else
        ::CloseHandle(run);
    }
    ASSERT_TRUE(::TerminateProcess(first.info.hProcess, 9));
    ASSERT_EQ(::WaitForSingleObject(first.info.hProcess, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(running.empty()) << "every FFmpeg run had finished before the service was ended";
    for (HANDLE run : running) {
      EXPECT_EQ(::WaitForSingleObject(run, 30000), WAIT_OBJECT_0) << "FFmpeg outlived the service";
      ::CloseHandle(run);
    }
    // Nor is any run left that it was starting when it was ended.
    for (HANDLE late : ffmpeg_children(first.info.dwProcessId)) {
      EXPECT_EQ(::WaitForSingleObject(late, 30000), WAIT_OBJECT_0) << "FFmpeg outlived the service";
      ::CloseHandle(late);
    }
  }

  // The next start makes the clip.
  ServiceRun second(args, dir.path() / "second.txt");
  ASSERT_NE(second.port(), 0);
  Store store(database_path(data));
  std::string status;
  for (int i = 0; i < 3000 && status != "done" && status != "failed"; ++i) {
    status = store.clip(clip_id)->status;
    if (status != "done") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "done") << store.clip(clip_id)->error;
}

// An installer and the end of the session ask the service to stop through its hidden window
// (class "VextrelServiceWindow"): the console build and the windowed one (vextrel-servicew.exe,
// whose output goes to --log) stop as after Ctrl-C, and exit 0.
TEST(ServiceProgram, StopsWhenItsWindowIsClosedOrTheSessionEnds) {
  struct Case {
    std::string program;
    UINT message;
    WPARAM wparam;
  };
  const std::vector<Case> cases = {{VEXTREL_SERVICE_EXE, WM_CLOSE, 0},
                                   {VEXTREL_SERVICEW_EXE, WM_CLOSE, 0},
                                   {VEXTREL_SERVICEW_EXE, WM_ENDSESSION, TRUE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + std::to_string(c.message));
    TempDir tmp;
    const bool windowed = c.program == VEXTREL_SERVICEW_EXE;
    // The windowed build's log is in a folder that the service makes.
    const auto log = windowed ? tmp / "logs" / "service.log" : tmp / "service.log";
    std::vector<std::string> args = {"--port", "0", "--data", path_utf8(tmp / "data")};
    if (windowed) args.insert(args.end(), {"serve", "--log", path_utf8(log)});
    ServiceRun run(args, windowed ? tmp / "stdout.txt" : log, c.program);
    run.output = log;  // where its lines are
    ASSERT_NE(run.port(), 0) << vextrel::testing::read_file_or_empty(log);

    HWND window = nullptr;
    for (int i = 0; i < 300 && !window; ++i) {
      window = window_of(run.info.dwProcessId, L"VextrelServiceWindow");
      if (!window) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(window) << "no service window";
    if (c.message == WM_ENDSESSION)
      ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 5000, nullptr);
    ::PostMessageW(window, c.message, c.wparam, 0);
    ASSERT_EQ(::WaitForSingleObject(run.info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    ::GetExitCodeProcess(run.info.hProcess, &code);
    EXPECT_EQ(code, 0u);
    // Standard error (the console build's goes nowhere here) is in the windowed build's log.
    if (windowed) {
      const std::string text = vextrel::testing::read_file_or_empty(log);
      EXPECT_NE(text.find("stopping"), std::string::npos) << text;
      EXPECT_EQ(vextrel::testing::read_file_or_empty(tmp / "stdout.txt"), "");
    }
  }
}

}  // namespace
}  // namespace vextrel::service
