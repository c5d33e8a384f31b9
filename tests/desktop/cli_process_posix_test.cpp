// The built program with --process, started the way the OBS plugin starts it (posix_spawn,
// its events read from a pipe as they come), in homes on small file systems of their own
// (unshare and tmpfs mounts, /proc).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "support/clip_service.h"
#include "support/http_server.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_platform/posix_process.h"
#include "vextrel_desktop/cli.h"

extern char** environ;

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using vextrel::testing::FakeClipService;
using vextrel::testing::list_names;
using vextrel::testing::TempDir;

// The built program, started the way the OBS plugin starts it; its events are
// read line by line as they come.
struct Program : ::testing::Test {
  TempDir home;
  FakeClipService service;

  void SetUp() override {
    vextrel::testing::write_file(home / ".config" / "Vextrel" / "device.json",
                                 R"({"device_token": "tok-1", "login": "tester"})");
    vextrel::testing::make_clip(home / "replay.mp4", 12, {"-g", "25"});
  }

  struct Run {
    int rc = -1;
    std::vector<Json> events;
  };

  Run vextrel(const std::string& api, std::vector<std::string> args,
              const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back((vextrel::testing::binary_dir() / "desktop" / "Vextrel").string());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      for (const char* drop :
           {"HOME=", "XDG_CONFIG_HOME=", "DBUS_SESSION_BUS_ADDRESS=", "VEXTREL_API="})
        if (entry.rfind(drop, 0) == 0) entry.clear();
      if (!entry.empty()) env.push_back(entry);
    }
    env.push_back("HOME=" + home.path().string());
    env.push_back("VEXTREL_API=" + api);

    int pipefd[2];
    EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    pid_t pid = -1;
    int spawned =
        posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    Run run;
    if (spawned != 0) {
      ::close(pipefd[0]);
      ADD_FAILURE() << "cannot start " << argv[0];
      return run;
    }
    std::string pending;
    bool ended = false;
    for (int waited = 0; waited < 120000;) {
      pollfd p{pipefd[0], POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      waited += 100;
      if (ready <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n <= 0) {
        ended = true;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        run.events.push_back(parse_json(pending.substr(0, nl)));
    }
    ::close(pipefd[0]);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(ended) << "the program did not finish";
    EXPECT_EQ(pending, "") << "a line without its line end";
    if (WIFEXITED(status)) run.rc = WEXITSTATUS(status);
    return run;
  }
  fs::path library() const { return home / "Videos" / "Vextrel"; }

  // A library on a file system of its own, `room_kib` large: `--process args` runs on it once
  // while it is that small and once more after it grew to 64 MiB. The library is copied to
  // full() after the first run and to with_room() after the second. `after_mount` (shell
  // text) runs once the small file system is up, `before_growing` between the runs. Needs
  // root and unshare (the caller skips without them).
  fs::path small_library() const { return home / "lib"; }
  fs::path full() const { return home / "when-full"; }
  fs::path with_room() const { return home / "with-room"; }
  Run process_twice_on_a_small_disk(uintmax_t room_kib, std::vector<std::string> args,
                                    const std::string& after_mount = "",
                                    const std::string& before_growing = "") {
    fs::create_directories(small_library());
    const std::string script =
        "mount -t tmpfs -o size=" + std::to_string(room_kib) + "k tmpfs \"$0\" && " +
        after_mount + "\"$@\"; cp -a \"$0\" \"" + full().string() + "\" && " + before_growing +
        "mount -o remount,size=64m \"$0\" && \"$@\"; cp -a \"$0\" \"" +
        with_room().string() + "\"";
    args.insert(args.end(), {"--save-dir", small_library().string()});
    return vextrel(service.url(), args,
                   {"unshare", "-m", "sh", "-c", script, small_library().string()});
  }
  static bool root_and_unshare() { return ::geteuid() == 0 && which("unshare"); }
};

// The first event of a run that is not a log line.
Json first_outcome(const Program::Run& r) {
  const auto found = std::find_if(r.events.begin(), r.events.end(),
                                  [](const Json& e) { return e["event"] != "log"; });
  return found == r.events.end() ? Json() : *found;
}

// The one job parked in `library`; nothing (and a failure) when there is not exactly one.
Json the_parked_job(const fs::path& library) {
  const auto parked = list_names(library / "pending");
  EXPECT_EQ(parked.size(), 1u);
  if (parked.size() != 1) return Json();
  EXPECT_TRUE(parked[0].ends_with(".mp4.json")) << parked[0];
  return parse_json(vextrel::testing::read_file(library / "pending" / parked[0]));
}

TEST_F(Program, ClipsAReplayAndPicksUpWhatWasParkedWhileTheServiceWasDown) {
  const std::string down = "http://127.0.0.1:" + std::to_string(vextrel::testing::refused_port());
  Run parked = vextrel(down, {"--process", (home / "replay.mp4").string(), "--seconds", "10"});
  EXPECT_EQ(parked.rc, 0);
  ASSERT_EQ(parked.events.size(), 2u);
  EXPECT_THAT(parked.events[0]["message"].get<std::string>(),
              ::testing::StartsWith("Vextrel: saved "));
  EXPECT_EQ(parked.events[1]["event"], "pending");
  EXPECT_EQ(list_names(library() / "pending").size(), 1u);

  // Real videos: the program checks each download with ffprobe.
  vextrel::testing::make_clip(home / "a.mp4", 1);
  vextrel::testing::make_clip(home / "b.mp4", 1, {}, "96x64");
  service.put_file("a.mp4", vextrel::testing::read_file(home / "a.mp4"));
  service.put_file("b.mp4", vextrel::testing::read_file(home / "b.mp4"));
  service.set_statuses({{200, vextrel::testing::done_status("c1", {"a.mp4", "b.mp4"})}});
  Run good = vextrel(service.url(), {"--process", (home / "replay.mp4").string(), "--seconds", "10",
                                     "--layout", "split"});
  EXPECT_EQ(good.rc, 0);
  ASSERT_EQ(good.events.size(), 4u);
  EXPECT_THAT(good.events[0]["message"].get<std::string>(),
              ::testing::StartsWith("Vextrel: saved "));
  EXPECT_EQ(good.events[1]["message"], "Vextrel: uploaded (3/30 this month)");
  EXPECT_EQ(good.events[2]["message"], "Vextrel: uploaded (3/30 this month)");
  EXPECT_EQ(good.events[3]["event"], "done");
  ASSERT_EQ(good.events[3]["formatted"].size(), 2u);
  EXPECT_EQ(vextrel::testing::read_file(good.events[3]["formatted"][1].get<std::string>()),
            vextrel::testing::read_file(home / "b.mp4"));
  EXPECT_TRUE(list_names(library() / "pending").empty());
  EXPECT_EQ(list_names(library() / "raw").size(), 2u);
  // Both uploads were trimmed here, so neither asked the service to trim.
  for (const auto& up : service.uploads()) {
    EXPECT_EQ(up.keep_last, "");
    EXPECT_EQ(up.authorization, "Bearer tok-1");
    EXPECT_EQ(up.user_agent, "vextrel-addon/0.1.0 (obs)");
  }
}

// The disk fills while the formatted clip is fetched: no ".part" stays, no
// sidecar is written, and the job is parked with its clip id. With room again,
// the next run fetches it (without uploading it again).
TEST_F(Program, ADiskThatFillsDuringTheDownloadParksTheJobAndLeavesNoHalfFile) {
  if (!root_and_unshare()) GTEST_SKIP() << "needs root and unshare to mount a small file system";
  vextrel::testing::make_clip(home / "big.mp4", 4, {"-b:v", "4M"}, "640x360");
  service.put_file("big.mp4", vextrel::testing::read_file(home / "big.mp4"));
  service.set_statuses({{200, vextrel::testing::done_status("c1", {"big.mp4"})}});
  // The raw clip and the job's records fit; the 2 MB download does not.
  const auto room = fs::file_size(home / "replay.mp4") / 1024 + 96;
  Run r = process_twice_on_a_small_disk(
      room, {"--process", (home / "replay.mp4").string(), "--seconds", "10"});
  ASSERT_GE(r.events.size(), 2u);
  EXPECT_EQ(first_outcome(r)["event"], "pending") << dump_line(first_outcome(r));
  EXPECT_EQ(r.events.back()["event"], "done") << dump_line(r.events.back());

  const fs::path was = full() / "Vextrel";
  EXPECT_TRUE(list_names(was / "formatted").empty());  // no ".part", no empty sidecar
  EXPECT_EQ(the_parked_job(was)["clip_id"], "c1");

  const fs::path now = with_room() / "Vextrel";
  EXPECT_TRUE(list_names(now / "pending").empty());
  EXPECT_EQ(service.uploads().size(), 2u);  // the parked clip once, the second run's once
  for (const auto& name : list_names(now / "formatted")) {
    EXPECT_FALSE(name.ends_with(".part")) << name;
    if (name.ends_with(".json")) {
      EXPECT_TRUE(parse_json_or_discarded(vextrel::testing::read_file(now / "formatted" / name))
                      .is_object())
          << name;
    }
  }
}

TEST_F(Program, AReadOnlyLibraryEndsWithAnErrorAndKeepsTheReplay) {
  if (::geteuid() != 0 || !which("unshare"))
    GTEST_SKIP() << "needs root and unshare to mount a small file system";
  const fs::path lib = home / "lib";
  fs::create_directories(lib);
  const auto before = fs::file_size(home / "replay.mp4");
  Run r = vextrel(service.url(),
                  {"--process", (home / "replay.mp4").string(), "--save-dir", lib.string()},
                  {"unshare", "-m", "sh", "-c", "mount -t tmpfs -o ro tmpfs \"$0\" && exec \"$@\"",
                   lib.string()});
  EXPECT_EQ(r.rc, 1);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]["event"], "error");
  EXPECT_FALSE(r.events[0]["error"].get<std::string>().empty());
  EXPECT_EQ(fs::file_size(home / "replay.mp4"), before);
  EXPECT_TRUE(service.uploads().empty());
}

// The raw clip does not fit: the command ends with an error, but the job stays parked with
// its replay, and once there is room a later run makes the raw clip and sends it.
TEST_F(Program, ARawClipThatDoesNotFitIsMadeByALaterRun) {
  if (!root_and_unshare()) GTEST_SKIP() << "needs root and unshare to mount a small file system";
  const auto before = fs::file_size(home / "replay.mp4");
  ASSERT_GT(before, 64u * 1024);
  Run r = process_twice_on_a_small_disk(64, {"--process", (home / "replay.mp4").string()});
  ASSERT_GE(r.events.size(), 2u);
  EXPECT_EQ(first_outcome(r)["event"], "error") << dump_line(first_outcome(r));
  EXPECT_EQ(r.events.back()["event"], "done") << dump_line(r.events.back());
  EXPECT_EQ(fs::file_size(home / "replay.mp4"), before);

  EXPECT_EQ(the_parked_job(full() / "Vextrel")["src"], (home / "replay.mp4").string());

  EXPECT_TRUE(list_names(with_room() / "Vextrel" / "pending").empty());
  EXPECT_EQ(list_names(with_room() / "Vextrel" / "raw").size(), 2u);
  EXPECT_EQ(service.uploads().size(), 2u);  // the parked clip once, the second run's once
}

// The disk fills while the clip is being uploaded: its clip id is recorded all the same, in
// room the journal set aside before sending, so the clip is never uploaded a second time.
TEST_F(Program, ADiskThatFillsDuringTheUploadStillRecordsTheClipId) {
  if (!root_and_unshare()) GTEST_SKIP() << "needs root and unshare to mount a small file system";
  vextrel::testing::make_clip(home / "a.mp4", 1);
  service.put_file("a.mp4", vextrel::testing::read_file(home / "a.mp4"));
  service.set_statuses({{200, vextrel::testing::done_status("c1", {"a.mp4"})}});
  const fs::path lib = small_library(), ns_pid = home / "ns-pid";
  // The upload fills the library's file system from outside, through the mount namespace
  // of the shell that runs the program.
  service.on_upload([&](const vextrel::testing::ReceivedUpload&) {
    const std::string pid = vextrel::testing::read_file_or_empty(ns_pid);
    if (pid.empty()) return;
    const fs::path filler = fs::path("/proc") / pid.substr(0, pid.find('\n')) / "root" /
                            lib.relative_path() / "filler";
    if (fs::exists(filler)) return;
    FILE* f = std::fopen(filler.c_str(), "wb");
    if (!f) return;
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  });
  const auto room = fs::file_size(home / "replay.mp4") / 1024 + 256;
  Run r = process_twice_on_a_small_disk(
      room, {"--process", (home / "replay.mp4").string(), "--seconds", "10"},
      "echo $$ > \"" + ns_pid.string() + "\" && ",
      "rm -f \"$0/filler\" \"" + ns_pid.string() + "\" && ");
  ASSERT_GE(r.events.size(), 2u);
  EXPECT_EQ(first_outcome(r)["event"], "pending") << dump_line(first_outcome(r));
  EXPECT_EQ(r.events.back()["event"], "done") << dump_line(r.events.back());
  ASSERT_TRUE(fs::exists(full() / "filler")) << "the upload did not fill the disk";

  EXPECT_EQ(the_parked_job(full() / "Vextrel")["clip_id"], "c1");
  EXPECT_EQ(service.uploads().size(), 2u);  // the first clip once, the second run's once
  EXPECT_TRUE(list_names(with_room() / "Vextrel" / "pending").empty());
}

}  // namespace
}  // namespace vextrel::desktop
