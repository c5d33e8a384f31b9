#include "vextrel_platform/process.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <system_error>
#include <thread>

#include "vextrel_platform/utf16_win32.h"
#include "vextrel_platform/path_text.h"
#include "win32/job_cpu_time.h"
#include "win32/job_pause.h"

namespace vextrel {
namespace {

std::wstring wide(std::string_view text) {
  return utf16::widen(text);
}
using utf16::narrow;

std::wstring upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

[[noreturn]] void fail(const std::string& what, DWORD code = ::GetLastError()) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h = other.release();
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() {
    HANDLE out = h;
    h = nullptr;
    return out;
  }
  explicit operator bool() const { return h != nullptr; }
};

// One argument as the C run-time and CommandLineToArgvW read it back: quotes only when
// needed, backslashes doubled where they precede a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');  // the closing quote follows
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += *it;
    }
  }
  line += L'"';
}

// The program name is read by other rules (no backslash escapes, quotes only group), and a
// Windows path cannot hold a quote: it is always quoted whole.
std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line = L"\"" + wide(argv[0]) + L"\"";
  for (size_t i = 1; i < argv.size(); ++i) {
    line += L' ';
    append_quoted(line, wide(argv[i]));
  }
  return line;
}

std::wstring env_name(const std::wstring& entry) {
  // "=C:=C:\dir" entries (a drive's current folder) have a name that starts with "=".
  const size_t eq = entry.find(L'=', 1);
  return upper(entry.substr(0, eq));
}

// This program's environment with `overrides` applied, as a sorted UTF-16 block; empty when
// there is nothing to change (the child then inherits the environment as it is).
std::wstring environment_block(const std::vector<std::string>& overrides) {
  if (overrides.empty()) return {};
  std::vector<std::wstring> added;
  for (const auto& o : overrides) added.push_back(wide(o));
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      const auto name = env_name(entry);
      if (std::none_of(added.begin(), added.end(),
                       [&](const std::wstring& a) { return env_name(a) == name; }))
        entries.push_back(std::move(entry));
    }
    ::FreeEnvironmentStringsW(block);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return env_name(a) < env_name(b);
                   });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

std::optional<std::wstring> env_value(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got < n ? got : 0);
  return value;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// `file` (which exists) with its last part spelled as the folder has it.
std::wstring as_stored(const std::wstring& file) {
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileW(file.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return file;
  ::FindClose(h);
  const size_t last = file.find_last_of(L"\\/");
  return (last == std::wstring::npos ? std::wstring() : file.substr(0, last + 1)) + found.cFileName;
}

// The file that `candidate` names: itself when its last part has an extension, else the
// first with an extension of PATHEXT that exists.
std::optional<std::wstring> with_extension(const std::wstring& candidate) {
  const size_t last = candidate.find_last_of(L"\\/");
  const size_t dot = candidate.rfind(L'.');
  if (dot != std::wstring::npos && (last == std::wstring::npos || dot > last)) {
    if (is_file(candidate)) return as_stored(candidate);
    return std::nullopt;
  }
  const std::wstring extensions = env_value(L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD");
  size_t start = 0;
  while (start <= extensions.size()) {
    size_t end = extensions.find(L';', start);
    if (end == std::wstring::npos) end = extensions.size();
    const std::wstring extension = extensions.substr(start, end - start);
    if (!extension.empty() && is_file(candidate + extension))
      return as_stored(candidate + extension);
    start = end + 1;
  }
  return std::nullopt;
}

// Batch files run through cmd.exe, whose own parsing of the command line would read the
// arguments anew (and could run parts of them): they are never started from here.
bool is_batch_file(const std::wstring& path) {
  const std::wstring name = upper(path);
  auto ends_with = [&](const wchar_t* suffix) {
    const size_t n = std::wcslen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  return ends_with(L".BAT") || ends_with(L".CMD");
}

std::wstring program_path(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  auto path = which(argv[0]);
  if (!path) throw std::system_error(ENOENT, std::generic_category(), argv[0]);
  std::wstring program = wide(*path);
  if (is_batch_file(program))
    throw std::system_error(ENOEXEC, std::generic_category(), argv[0] + ": a batch file");
  return program;
}

Handle null_device(bool inheritable) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inheritable ? TRUE : FALSE};
  Handle h(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) fail("NUL");
  return h;
}

// An inheritable copy of one of this program's standard handles, or the null device when it
// has none (a windowed program).
Handle inheritable_std_handle(DWORD which_handle) {
  HANDLE own = ::GetStdHandle(which_handle);
  HANDLE copy = nullptr;
  if (own && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
    return Handle(copy);
  return null_device(true);
}

// A pipe whose one end (`child_reads` picks which) is inheritable for the child.
void make_pipe(Handle& ours, Handle& childs, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) fail("CreatePipe");
  Handle read_end(r), write_end(w);
  ours = child_reads ? std::move(write_end) : std::move(read_end);
  childs = child_reads ? std::move(read_end) : std::move(write_end);
  ::SetHandleInformation(ours.h, HANDLE_FLAG_INHERIT, 0);
}

// A job whose processes may break away only when they ask to (the openers of
// spawn_detached); with `kill_on_close` everything in it ends when its last handle closes.
Handle make_job(bool kill_on_close) {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) fail("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_BREAKAWAY_OK | (kill_on_close ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0);
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    fail("SetInformationJobObject");
  return job;
}

struct Started {
  Handle process;
  Handle job;
};

// Starts `program` with the command line of `argv` and the three standard handles (all
// inheritable), without a window. The handle list makes the child inherit those three and
// nothing else, even while another thread holds inheritable pipe ends for its own child. With a `job`, the child is put into it before it runs its
// first instruction. `breakaway` asks to leave any job this program is in. With
// `low_priority` it starts in the idle priority class with the lowest memory priority
// (ProcessOptions::low_priority).
Started start(const std::wstring& program, const std::vector<std::string>& argv, HANDLE in,
              HANDLE out, HANDLE err, const std::vector<std::string>& env_overrides, Handle job,
              bool breakaway, bool low_priority = false) {
  std::wstring line = command_line(argv);
  std::wstring env = environment_block(env_overrides);

  HANDLE inherit[3] = {in, out, err};
  DWORD inherit_count = 0;
  for (HANDLE h : {in, out, err})
    if (std::find(inherit, inherit + inherit_count, h) == inherit + inherit_count)
      inherit[inherit_count++] = h;
  // The child is made in its job (Windows 10 and later): there is no moment at which it
  // exists outside it, so a program ended between the start and the job's assignment leaves
  // no child behind.
  const DWORD attribute_count = job ? 2 : 1;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, attribute_count, 0, &size))
    fail("InitializeProcThreadAttributeList");
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Cleanup() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   inherit_count * sizeof(HANDLE), nullptr, nullptr))
    fail("UpdateProcThreadAttribute");
  HANDLE jobs[1] = {job.h};
  if (job && !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs,
                                          sizeof jobs, nullptr, nullptr))
    fail("UpdateProcThreadAttribute");

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = attributes;

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_NEW_PROCESS_GROUP;
  // Suspended until it is in its job and its priorities are set: it runs no instruction
  // before.
  if (job || low_priority) flags |= CREATE_SUSPENDED;
  // The priority class passes on to the processes the child starts.
  if (low_priority) flags |= IDLE_PRIORITY_CLASS;
  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  if (breakaway)
    ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                          flags | CREATE_BREAKAWAY_FROM_JOB, env.empty() ? nullptr : env.data(),
                          nullptr, &info.StartupInfo, &pi);
  // A job that allows no breakaway refuses the request: the child then stays in it.
  if (!ok)
    ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                          env.empty() ? nullptr : env.data(), nullptr, &info.StartupInfo, &pi);
  if (!ok) fail(argv[0]);
  Started started{Handle(pi.hProcess), Handle()};
  Handle thread(pi.hThread);
  if (job) {
    // A system that does not know the job attribute made it outside: put it in now, while
    // it is still suspended.
    BOOL in_job = FALSE;
    if (!::IsProcessInJob(pi.hProcess, job.h, &in_job)) in_job = FALSE;
    if (!in_job && !::AssignProcessToJobObject(job.h, pi.hProcess)) {
      const DWORD error = ::GetLastError();
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
      fail("AssignProcessToJobObject", error);
    }
    started.job = std::move(job);
  }
  if (low_priority) {
    // Set again on the suspended child: Wine leaves the class of CreateProcessW's flags out.
    (void)::SetPriorityClass(pi.hProcess, IDLE_PRIORITY_CLASS);
    // Its pages are the first to leave memory when something else needs it. Best effort: a
    // system without memory priorities (Wine) still runs it in the idle class.
    MEMORY_PRIORITY_INFORMATION memory{};
    memory.MemoryPriority = MEMORY_PRIORITY_VERY_LOW;
    (void)::SetProcessInformation(pi.hProcess, ProcessMemoryPriority, &memory, sizeof memory);
  }
  if (flags & CREATE_SUSPENDED) ::ResumeThread(thread.h);
  return started;
}

// Reads a pipe to its end on a thread of its own.
class PipeReader {
 public:
  PipeReader(Handle pipe, std::string& into, std::mutex& m, std::condition_variable& cv,
             int& open_count)
      : thread_([this, pipe = std::move(pipe), &into, &m, &cv, &open_count]() mutable {
          char buf[65536];
          DWORD got = 0;
          std::string text;
          while (::ReadFile(pipe.h, buf, sizeof buf, &got, nullptr) && got > 0)
            text.append(buf, got);
          std::lock_guard lock(m);
          into += text;
          --open_count;
          cv.notify_all();
        }) {}
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

std::vector<std::string> search_path_folders(std::string_view path_value) {
  std::vector<std::string> folders;
  std::string folder;
  bool quoted = false;
  for (char c : path_value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!folder.empty()) folders.push_back(std::move(folder));
      folder.clear();
    } else {
      folder += c;
    }
  }
  if (!folder.empty()) folders.push_back(std::move(folder));
  return folders;
}

std::string executable_file_name(std::string_view stem) {
  return std::string(stem) + ".exe";
}

bool is_executable(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec);
}

std::optional<std::string> which(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const std::wstring wname = wide(name);
  if (std::any_of(wname.begin(), wname.end(), is_separator) ||
      (wname.size() >= 2 && wname[1] == L':')) {
    if (auto found = with_extension(wname)) return narrow(*found);
    return std::nullopt;
  }
  const std::string paths = narrow(env_value(L"PATH").value_or(L""));
  for (const auto& folder : search_path_folders(paths)) {
    std::wstring dir = wide(folder);
    if (!is_separator(dir.back())) dir += L'\\';
    if (auto found = with_extension(dir + wname)) return narrow(*found);
  }
  return std::nullopt;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (options.keep_fd != -1)
    throw std::system_error(ENOTSUP, std::generic_category(), "a kept descriptor");
  const std::wstring program = program_path(argv);

  Handle in_ours, in_child, out_ours, out_child, err_ours, err_child;
  if (options.stdin_data)
    make_pipe(in_ours, in_child, true);
  else
    in_child = null_device(true);
  if (options.capture_output) {
    make_pipe(out_ours, out_child, false);
    make_pipe(err_ours, err_child, false);
  } else {
    out_child = inheritable_std_handle(STD_OUTPUT_HANDLE);
    err_child = inheritable_std_handle(STD_ERROR_HANDLE);
  }
  Started child = start(program, argv, in_child.h, out_child.h, err_child.h,
                        options.env_overrides, make_job(true), false, options.low_priority);
  in_child.reset();
  out_child.reset();
  err_child.reset();

  // Standard input is fed from a thread, so a child that writes a lot before reading cannot
  // deadlock us; a child that exits without reading all of it just ends the writing.
  std::thread feeder;
  if (options.stdin_data)
    feeder = std::thread([pipe = std::move(in_ours), &data = *options.stdin_data]() mutable {
      size_t off = 0;
      while (off < data.size()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
        if (!::WriteFile(pipe.h, data.data() + off, chunk, &wrote, nullptr) || wrote == 0) break;
        off += wrote;
      }
    });

  ProcessResult result;
  std::mutex m;
  std::condition_variable cv;
  int open_count = 0;
  std::vector<std::unique_ptr<PipeReader>> readers;
  if (options.capture_output) {
    open_count = 2;
    readers.push_back(std::make_unique<PipeReader>(std::move(out_ours), result.out, m, cv,
                                                   open_count));
    readers.push_back(std::make_unique<PipeReader>(std::move(err_ours), result.err, m, cv,
                                                   open_count));
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = options.timeout
                            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(*options.timeout))
                            : Clock::time_point::max();
  // The next moment to look at the limits: the deadline, or the next look at the processor
  // time or at `may_run`.
  auto next_look = [&] {
    auto next = options.cpu_timeout ? std::min(deadline, Clock::now() + CPU_TIME_CHECK_INTERVAL)
                                    : deadline;
    return options.may_run ? std::min(next, Clock::now() + PAUSE_CHECK_INTERVAL) : next;
  };
  auto cpu_limit_reached = [&] {
    if (!options.cpu_timeout ||
        job_cpu_seconds(child.job.h, child.process.h) <= *options.cpu_timeout)
      return false;
    result.timed_out = result.cpu_timed_out = true;
    return true;
  };
  bool paused = false;
  // Suspends or resumes the job's processes as `may_run` says.
  auto pace = [&] {
    if (!options.may_run) return;
    const bool pause = !options.may_run();
    if (pause != paused) {
      pause_job(child.job.h, pause);
      paused = pause;
    }
  };
  {
    std::unique_lock lock(m);
    while (!cv.wait_until(lock, next_look(), [&] { return open_count == 0; })) {
      if (Clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      if (cpu_limit_reached()) break;
      lock.unlock();
      pace();
      lock.lock();
    }
  }
  // Output closed, but the child may linger: keep honouring the limits and the pacing.
  while (!result.timed_out) {
    DWORD wait_ms = INFINITE;
    if (options.timeout || options.cpu_timeout || options.may_run) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_look() - Clock::now()).count();
      wait_ms = static_cast<DWORD>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
    }
    if (::WaitForSingleObject(child.process.h, wait_ms) != WAIT_TIMEOUT) break;
    if (Clock::now() >= deadline)
      result.timed_out = true;
    else if (!cpu_limit_reached())
      pace();
  }
  // What the child left in its job is not left suspended (closing the job ends it anyway).
  if (paused) pause_job(child.job.h, false);
  if (result.timed_out) ::TerminateJobObject(child.job.h, 1);
  ::WaitForSingleObject(child.process.h, INFINITE);
  for (auto& reader : readers) reader->join();
  if (feeder.joinable()) feeder.join();
  DWORD code = 0;
  if (!result.timed_out && ::GetExitCodeProcess(child.process.h, &code))
    result.exit_code = static_cast<int>(code);
  // Closing the job ends whatever the child left running.
  return result;
}

void spawn_detached(const std::vector<std::string>& argv) {
  const std::wstring program = program_path(argv);
  Handle null = null_device(true);
  // No job of ours, and out of any job this program is in when that allows it: an opener may
  // outlive this program.
  start(program, argv, null.h, null.h, null.h, {}, Handle(), true);
}

struct ChildProcess::State {
  Handle process;
  Handle job;
  Handle output;  // read as the child writes it
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& output,
                           const std::filesystem::path& errors)
    : state_(std::make_unique<State>()) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
  // Shared for reading, writing and deleting: the caller reads and finally removes them
  // while the child may still hold them.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  auto create = [&](const std::filesystem::path& file) {
    Handle h(::CreateFileW(file.c_str(), GENERIC_WRITE, share, &inheritable, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) fail(path_utf8(file));
    return h;
  };
  Handle out = create(output);
  Handle err = create(errors);
  Handle in = null_device(true);
  state_->output = Handle(::CreateFileW(output.c_str(), GENERIC_READ, share, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!state_->output) fail(path_utf8(output));
  // Its own job, which does not end it when this program quits; kill() ends the job.
  Started child = start(wide(argv[0]), argv, in.h, out.h, err.h, {}, make_job(false), false);
  state_->process = std::move(child.process);
  state_->job = std::move(child.job);
}

ChildProcess::~ChildProcess() {
  if (!detached_ && !status_) kill(std::chrono::milliseconds(0));
}

std::string ChildProcess::read_output() {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(state_->output.h, buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  return text;
}

std::optional<int> ChildProcess::poll() {
  if (status_ || detached_) return status_;
  if (::WaitForSingleObject(state_->process.h, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    status_ = ::GetExitCodeProcess(state_->process.h, &code) ? static_cast<int>(code) : -1;
  }
  return status_;
}

void ChildProcess::kill(std::chrono::milliseconds) {
  if (status_ || detached_ || !state_->process) return;
  ::TerminateJobObject(state_->job.h, 137);
  ::WaitForSingleObject(state_->process.h, INFINITE);
  DWORD code = 137;
  ::GetExitCodeProcess(state_->process.h, &code);
  status_ = static_cast<int>(code);
}

void ChildProcess::detach() {
  detached_ = true;
  state_->process.reset();
  state_->job.reset();
}

}  // namespace vextrel
