// The vextrel-service program itself, run as a child process.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "service_helpers.h"
#include "support/monitored_process.h"
#include "support/temp_dir.h"
#include "vextrel_client/json_out.h"
#include "vextrel_platform/posix_process.h"
#include "vextrel_service/secrets.h"
#include "vextrel_service/service.h"

namespace vextrel::service {
namespace {

using namespace std::chrono_literals;
using vextrel::testing::MonitoredProcess;
using vextrel::testing::TempDir;

// Three processes' views must agree here: the running service hands out a code over HTTP, separate
// "approve" runs decide it through the shared data directory, and the service must then see that
// decision.
TEST(ServiceProgram, StartsOnAFreePortApprovesFromTheCommandLineAndStopsCleanly) {
  TempDir dir;
  const std::string data = (dir.path() / "data").string();
  // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
  // number is known only from the line the service prints.
  MonitoredProcess server(
      {VEXTREL_SERVICE_EXE, "--port", "0", "--data", data, "--login", "tester"});
  auto first = server.next_line(30s);
  ASSERT_TRUE(first) << "no first line";
  std::smatch m;
  // The match keeps iterators into *first, so that string has to outlive m. The one group holds
  // the digits of the port.
  ASSERT_TRUE(std::regex_match(*first, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")))
      << *first;
  const int port = std::stoi(m[1]);

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto started = client.Post("/api/device/start", R"({"name": "CLI box"})", "application/json");
  ASSERT_TRUE(started && started->status == 200);
  const std::string code = parse_json(started->body)["user_code"];

  ProcessOptions limit;
  limit.timeout = 60;
  // The order matters: the first run approves the code, and the second is refused only because the
  // first went through. The third code is well formed but was not handed out.
  struct Case {
    std::string code;
    int exit_code;
    std::string output_part;
  } cases[] = {
      {code, 0, "approved " + code + " for CLI box"},
      {code, 1, "already approved"},
      {"BCDF-GHJK", 1, "no device is waiting"},
  };
  for (const auto& c : cases) {
    auto run = run_process({VEXTREL_SERVICE_EXE, "approve", c.code, "--data", data}, limit);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.code;
    // Both streams are searched together, so the check does not depend on which of them carries
    // the message.
    EXPECT_NE((run.out + run.err).find(c.output_part), std::string::npos) << run.out << run.err;
  }
  auto page = client.Get(("/device?user_code=" + code).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("asks to be linked"), std::string::npos)
      << "the running service still shows the code as waiting";

  // A SIGTERM has to end in an orderly exit with code 0, not in death by the signal.
  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait(60s), 0);
}

// serve --log FILE: the output goes into FILE (its folder made, an earlier log emptied), for a
// service that has no console (vextrel-servicew.exe at log-in on Windows).
TEST(ServiceProgram, ServeWithALogWritesItsOutputThere) {
  TempDir dir;
  const auto log = dir.path() / "logs" / "service.log";
  MonitoredProcess server({VEXTREL_SERVICE_EXE, "serve", "--port", "0", "--data",
                           (dir.path() / "data").string(), "--log", log.string()});
  const auto listening = [&] {
    std::error_code ignored;
    return std::filesystem::exists(log, ignored) &&
           vextrel::testing::read_file(log).find("listening on http://127.0.0.1:") == 0;
  };
  for (int i = 0; i < 300 && !listening(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(listening()) << server.err();
  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait(60s), 0);
  EXPECT_TRUE(server.lines().empty());
  EXPECT_EQ(server.err(), "");
  EXPECT_NE(vextrel::testing::read_file(log).find("\nstopping\n"), std::string::npos)
      << vextrel::testing::read_file(log);

  // A second start empties the log first.
  vextrel::testing::write_file(log, "an earlier run's last words that are long\n");
  MonitoredProcess again({VEXTREL_SERVICE_EXE, "--port", "0", "--data",
                          (dir.path() / "data").string(), "--log", log.string()});
  for (int i = 0; i < 300 && !listening(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(listening()) << vextrel::testing::read_file(log);
  again.send_signal(SIGTERM);
  EXPECT_EQ(again.wait(60s), 0);
}

// True once a process has ended (a zombie that nobody reaps has ended too).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses, so
  // the search runs from the end. In "4711 (ffmpeg) Z 1" the last ')' is at 12 and the state at
  // 14.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

// Reads the ids the wrapper script appends, one per line. A file that does not exist yet gives an
// empty list, so callers can poll before the first run.
std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> out;
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

TEST(ServiceProgram, FFmpegRunsDieWithTheServiceAndTheClipIsStillMade) {
  using vextrel::service::testing::make_video;
  using vextrel::service::testing::TestVideo;
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto pids = dir.path() / "ffmpeg-pids";
  const auto wrapper = dir.path() / "ffmpeg";
  // FFmpeg behind a script that notes its process id; with "-re" it reads the
  // upload in real time, so a run lasts as long as the clip (20 s).
  auto write_wrapper = [&](const std::string& extra) {
    vextrel::testing::write_file(wrapper, "#!/bin/sh\necho $$ >> '" + pids.string() +
                                              "'\nexec ffmpeg " + extra + " \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  };
  write_wrapper("-re");
  make_video(dir.path() / "long.mp4", TestVideo{160, 90, 20, 5, true, true});

  // A clip that an earlier run received and left queued.
  const std::string clip_id = testing::seed_queued_clip(data, dir.path() / "long.mp4");
  const std::vector<std::string> argv = {
      VEXTREL_SERVICE_EXE, "--port",           "0", "--data", data.string(), "--ffmpeg",
      wrapper.string(),    "--ffmpeg-threads", "1"};

  struct Case {
    std::string name;
  } cases[] = {{"killed while formatting the clip"},
               {"killed again while formatting it after a restart"}};
  std::set<pid_t> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitoredProcess server(argv);
    ASSERT_TRUE(server.next_line(30s)) << "the service did not start";
    pid_t run = 0;
    for (int i = 0; i < 600 && !run; ++i) {
      for (pid_t pid : pids_in(pids))
        if (!seen.count(pid)) run = pid;
      if (!run) std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(run, 0) << "FFmpeg never started";
    seen.insert(run);
    // The clip's picture may be encoded by several runs at once: every one must end.
    std::this_thread::sleep_for(300ms);
    std::set<pid_t> runs;
    for (pid_t pid : pids_in(pids))
      if (!seen.count(pid) || pid == run) runs.insert(pid);
    server.send_signal(SIGKILL);
    server.wait(30s);
    for (pid_t pid : runs) {
      bool gone = false;
      for (int i = 0; i < 100 && !(gone = process_gone(pid)); ++i)
        std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(gone) << "FFmpeg outlived the service";
      if (!gone) ::kill(pid, SIGKILL);
    }
    seen.insert(runs.begin(), runs.end());
  }

  // The next start makes the clip.
  write_wrapper("");
  MonitoredProcess server(argv);
  ASSERT_TRUE(server.next_line(30s));
  Store store(database_path(data));
  std::string status;
  for (int i = 0; i < 1200 && status != "done" && status != "failed"; ++i) {
    status = store.clip(clip_id)->status;
    if (status != "done") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "done") << store.clip(clip_id)->error;
  EXPECT_GT(pids_in(pids).size(), seen.size());
  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait(60s), 0);
}

// "approve" and a plain reader open the database from processes of their own while the
// service starts, recovers the log that a killed run left, formats a clip and writes device
// codes: each gets its answer, never a refusal because the database is busy.
TEST(ServiceProgram, ApproveAndReadersGetTheirAnswerWhileTheServiceIsBusy) {
  using vextrel::service::testing::make_video;
  using vextrel::service::testing::TestVideo;
  TempDir dir;
  const auto data = dir.path() / "data";
  make_video(dir.path() / "clip.mp4", TestVideo{160, 90, 8, 5, true, true});
  const std::string clip_id = testing::seed_queued_clip(data, dir.path() / "clip.mp4");
  const std::vector<std::string> argv = {VEXTREL_SERVICE_EXE, "--port", "0", "--data",
                                         data.string(), "--ffmpeg-threads", "1"};
  ProcessOptions limit;
  limit.timeout = 60;
  constexpr int ROUNDS = 20;
  constexpr int APPROVALS = 6;
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  const auto fail = [&](const std::string& what) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(what);
  };
  for (int round = 0; round < ROUNDS; ++round) {
    // Codes waiting for approval, one for each "approve" of this round.
    std::vector<std::string> codes;
    {
      Store store(database_path(data));
      for (int i = 0; i < APPROVALS; ++i) {
        DeviceCode code;
        // Letters of the code alphabet only: "BCDF" and the code's number in base 20.
        code.user_code = "BCDF";
        for (int n = round * APPROVALS + i, digit = 0; digit < 4; ++digit, n /= 20)
          code.user_code += "BCDFGHJKLMNPQRSTVWXZ"[n % 20];
        code.name = "box " + std::to_string(i);
        code.state = "pending";
        code.created = code.last_poll = system_clock_seconds();
        code.expires = code.created + 600;
        store.add_device_code(random_hex(16), code);
        codes.push_back(code.user_code.substr(0, 4) + "-" + code.user_code.substr(4));
      }
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // A writer that keeps committing, as a service answering sign-in requests does.
    threads.emplace_back([&] {
      try {
        Store store(database_path(data));
        for (int i = 0; !done; ++i) {
          DeviceCode code;
          code.user_code = "W" + random_hex(4);
          code.name = "writer";
          code.state = "pending";
          code.created = code.last_poll = system_clock_seconds();
          code.expires = code.created + 600;
          store.add_device_code(random_hex(16), code);
        }
      } catch (const std::exception& e) {
        fail(std::string("writer: ") + e.what());
      }
    });
    // Plain readers, each opening the store anew.
    threads.emplace_back([&] {
      while (!done) {
        try {
          Store store(database_path(data));
          if (!store.clip(clip_id)) fail("reader: the clip is missing");
          store.account();
        } catch (const std::exception& e) {
          fail(std::string("reader: ") + e.what());
        }
      }
    });
    MonitoredProcess server(argv);
    for (const auto& code : codes) {
      // The first half while the service starts, the rest once it listens and formats.
      if (&code == &codes[APPROVALS / 2] && !server.next_line(30s)) fail("the service did not start");
      auto run = run_process({VEXTREL_SERVICE_EXE, "approve", code, "--data", data.string()},
                             limit);
      if (run.exit_code != 0 || run.out.find("approved " + code) == std::string::npos)
        fail("approve " + code + " (round " + std::to_string(round) + "): " + run.out + run.err);
    }
    // Killed while it works, the service leaves its log to be recovered by the next start.
    server.send_signal(SIGKILL);
    server.wait(30s);
    done = true;
    for (auto& t : threads) t.join();
  }
  std::string first;
  for (size_t i = 0; i < failures.size() && i < 5; ++i) first += "\n" + failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first:" << first;
}

// The failed command must leave the disk as it was: a mistyped --data path gives an error, not a
// new empty data directory.
TEST(ServiceProgram, ApproveWithoutServiceDataFails) {
  TempDir dir;
  ProcessOptions limit;
  limit.timeout = 60;
  auto run = run_process(
      {VEXTREL_SERVICE_EXE, "approve", "BCDF-GHJK", "--data", (dir.path() / "none").string()},
      limit);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("no service data"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

}  // namespace
}  // namespace vextrel::service
