// The controller runs a stand-in Vextrel, a shell script that plays a recorded
// event stream for each command, as real child processes.
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "stream.h"
#include "support/temp_dir.h"
#include "vextrel_obs/controller.h"

namespace vextrel::obs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each command plays "<flag>.jsonl" of the scripts folder (or nothing), after
    // running "<flag>.sh" when there is one, and exits with "<flag>.rc" (or 0).
    program_ = dir_ / "Vextrel";
    testing::write_file(program_,
                        "#!/bin/sh\n"
                        "d='" +
                            (dir_ / "scripts").string() +
                            "'\n"
                            "flag=${1#--}\n"
                            "echo \"$*\" >> \"$d/calls\"\n"
                            "[ -f \"$d/$flag.sh\" ] && . \"$d/$flag.sh\"\n"
                            "[ -f \"$d/$flag.jsonl\" ] && cat \"$d/$flag.jsonl\"\n"
                            "exit $(cat \"$d/$flag.rc\" 2>/dev/null || echo 0)\n");
    ::chmod(program_.c_str(), 0755);
    fs::create_directories(dir_ / "scripts");
  }

  void play(const std::string& flag, const std::string& stream, int rc = 0) {
    fs::copy_file(stream_file(stream), dir_ / "scripts" / (flag + ".jsonl"),
                  fs::copy_options::overwrite_existing);
    testing::write_file(dir_ / "scripts" / (flag + ".rc"), std::to_string(rc));
  }
  void before(const std::string& flag, const std::string& shell) {
    testing::write_file(dir_ / "scripts" / (flag + ".sh"), shell);
  }

  ControllerOptions options(bool with_program = true) {
    ControllerOptions o;
    if (with_program) o.program = program_;
    o.program_problem = "The Vextrel program was not found.";
    o.settings_file = dir_ / "config" / "settings.json";
    o.work_dir = dir_ / "runs";
    o.poll = 10ms;
    o.notify = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      messages_.push_back(text);
      cv_.notify_all();
    };
    o.changed = [this] {
      std::lock_guard lock(mutex_);
      ++changes_;
      cv_.notify_all();
    };
    return o;
  }

  // Waits until `ready` holds (bounded), looking again at every change and
  // every 20 ms.
  bool wait_for(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (ready()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 20ms);
    }
  }
  bool wait_for_message(const std::string& prefix) {
    return wait_for([&] {
      std::lock_guard lock(mutex_);
      for (const auto& m : messages_)
        if (m.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::string calls() {
    return fs::exists(dir_ / "scripts" / "calls") ? testing::read_file(dir_ / "scripts" / "calls")
                                                  : "";
  }

  TempDir dir_;
  fs::path program_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  int changes_ = 0;
};

TEST_F(ControllerTest, AClipThatGoesThroughIsToldStepByStep) {
  play("process", "process_done");
  play("recent", "recent");
  Controller controller(options());
  PluginSettings settings = controller.settings();
  settings.seconds = 30;
  settings.layout = "crop";
  controller.set_settings(settings);

  controller.clip("/replays/Replay 1.mkv", "Scene 2");
  ASSERT_TRUE(wait_for([&] { return controller.state().recent.size() == 2; }));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "Replay saved. Making your Short…",
                "Replay copied to /home/ana/Videos/Vextrel/raw/2024-05-01_20-15-03_Scene_raw.mp4. "
                "Uploading…",
                "Uploaded (3/30 this month). Waiting for the vertical clips…",
                "Your Short is ready: "
                "/home/ana/Videos/Vextrel/formatted/2024-05-01_20-15-03_Scene_vertical_split.mp4 "
                "(and 1 more)"}));
  PanelState state = controller.state();
  EXPECT_EQ(state.last_clip_path,
            "/home/ana/Videos/Vextrel/formatted/2024-05-01_20-15-03_Scene_vertical_split.mp4");
  EXPECT_EQ(calls(),
            "--process /replays/Replay 1.mkv --seconds 30 --layout=crop --scene=Scene 2\n"
            "--recent\n");
  controller.shutdown();
  EXPECT_TRUE(fs::is_empty(dir_ / "runs"));  // the output files went with the run
}

TEST_F(ControllerTest, AnUnlinkedComputerIsAskedToLink) {
  play("process", "process_not_connected", 1);
  play("status", "status_linked");
  Controller controller(options());
  controller.refresh();
  ASSERT_TRUE(wait_for([&] { return controller.state().account == Account::linked; }));
  controller.clip("/replays/r.mkv", "");
  ASSERT_TRUE(wait_for_message("This computer is not connected"));
  EXPECT_EQ(controller.state().account, Account::not_linked);
}

TEST_F(ControllerTest, NoiseAndCrashesEndInAMessage) {
  before("process",
         "echo 'not json at all'\necho '{\"event\": \"log\", \"message\": "
         "\"Vextrel: saved /raw.mp4\"}'\nkill -SEGV $$\n");
  Controller controller(options());
  controller.clip("/r.mkv", "");
  ASSERT_TRUE(wait_for_message("Vextrel stopped without a result"));
  EXPECT_EQ(messages().back(),
            "Vextrel stopped without a result (exit status 139); the raw clip is /raw.mp4.");
}

TEST_F(ControllerTest, AHungClipJobIsEndedAtItsLimit) {
  before("process", "echo $$ > \"$d/pid\"\nexec sleep 60\n");
  auto o = options();
  o.limits.process = 300ms;
  Controller controller(std::move(o));
  controller.clip("/r.mkv", "");
  ASSERT_TRUE(wait_for_message("Vextrel was stopped after"));
  pid_t pid = std::stoi(testing::read_file(dir_ / "scripts" / "pid"));
  EXPECT_NE(::kill(pid, 0), 0) << "the hung child still runs";
}

TEST_F(ControllerTest, QuittingLeavesAClipJobRunningButEndsQueries) {
  // The clip job writes its result a while after OBS quit.
  before("process", "sleep 1\necho done > \"$d/finished\"\n");
  before("status", "echo $$ > \"$d/status-pid\"\nexec sleep 60\n");
  Controller controller(options());
  controller.clip("/r.mkv", "");
  controller.refresh();
  ASSERT_TRUE(wait_for([&] {
    return controller.running_clips() == 1 && fs::exists(dir_ / "scripts" / "status-pid");
  }));
  controller.shutdown();
  EXPECT_EQ(controller.running_clips(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "scripts" / "finished"));
  pid_t status_pid = std::stoi(testing::read_file(dir_ / "scripts" / "status-pid"));
  EXPECT_NE(::kill(status_pid, 0), 0) << "the status query still runs";

  // The clip job finishes by itself.
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir_ / "scripts" / "finished"); }));
  controller.clip("/other.mkv", "");  // nothing starts after shutdown
  EXPECT_EQ(calls().find("/other.mkv"), std::string::npos);
}

TEST_F(ControllerTest, LinkingShowsTheCodesThenTheAccount) {
  before("link", "");
  play("link", "link_approved");
  play("status", "status_linked");
  play("recent", "recent");
  Controller controller(options());
  controller.link();
  EXPECT_TRUE(controller.state().linking);
  ASSERT_TRUE(wait_for([&] { return !controller.state().layouts.empty(); }));
  PanelState state = controller.state();
  EXPECT_FALSE(state.linking);
  EXPECT_EQ(state.account, Account::linked);
  EXPECT_EQ(state.login, "ana");
  EXPECT_EQ(messages(), (std::vector<std::string>{"This computer is linked as ana."}));
  ASSERT_TRUE(wait_for([&] { return controller.state().recent.size() == 2; }));
  EXPECT_EQ(calls(), "--link\n--status\n--recent\n");
}

TEST_F(ControllerTest, ALinkCanBeCancelled) {
  before("link",
         "echo '{\"event\": \"code\", \"code\": \"AB-CD\", \"url\": \"http://x/d\"}'\n"
         "exec sleep 60\n");
  Controller controller(options());
  controller.link();
  ASSERT_TRUE(wait_for([&] { return controller.state().link_code == "AB-CD"; }));
  controller.cancel_link();
  ASSERT_TRUE(wait_for([&] { return !controller.state().linking; }));
  EXPECT_EQ(controller.state().link_error, "linking was cancelled");
}

TEST_F(ControllerTest, UnlinkThenAskAgain) {
  play("unlink", "unlink");
  play("status", "status_not_linked");
  Controller controller(options());
  controller.unlink();
  ASSERT_TRUE(wait_for([&] { return calls() == "--unlink\n--status\n"; }));
  ASSERT_TRUE(wait_for([&] { return controller.state().account == Account::not_linked; }));
}

TEST_F(ControllerTest, AStatusWithoutAnswerIsShown) {
  testing::write_file(dir_ / "scripts" / "status.rc", "3");
  Controller controller(options());
  controller.refresh();
  ASSERT_TRUE(wait_for([&] { return controller.state().account == Account::failed; }));
  EXPECT_EQ(account_text(controller.state()),
            "The account could not be checked: Vextrel ended without an answer (exit status 3)");
}

TEST_F(ControllerTest, WithoutTheProgramEveryActionSaysSo) {
  Controller controller(options(/*with_program=*/false));
  EXPECT_EQ(controller.state().account, Account::no_program);
  EXPECT_EQ(account_text(controller.state()), "The Vextrel program was not found.");
  controller.clip("/r.mkv", "");
  controller.link();
  EXPECT_EQ(messages(), (std::vector<std::string>{"The Vextrel program was not found.",
                                                  "The Vextrel program was not found."}));
  EXPECT_EQ(controller.state().last_clip, "The Vextrel program was not found.");
}

TEST_F(ControllerTest, ABrokenProgramIsAMessageNotACrash) {
  testing::write_file(program_, "not a program");  // exec fails: no #! line, no ELF
  ::chmod(program_.c_str(), 0644);
  Controller controller(options());
  controller.clip("/r.mkv", "");
  ASSERT_TRUE(wait_for_message("Vextrel could not be started"));
}

TEST_F(ControllerTest, SettingsAreKeptAcrossRestarts) {
  {
    Controller controller(options());
    controller.set_settings({120, "fit", "title", "DejaVu Serif", "/clips"});
  }
  Controller again(options());
  PluginSettings s = again.settings();
  EXPECT_EQ(s.seconds, 120);
  EXPECT_EQ(s.layout, "fit");
  EXPECT_EQ(s.save_dir, "/clips");
}

TEST(RemoveOldRuns, OnlyOldRunFiles) {
  TempDir dir;
  testing::write_file(dir / "run-old.out", "x");
  testing::write_file(dir / "run-new.out", "x");
  testing::write_file(dir / "keep.txt", "x");
  fs::last_write_time(dir / "run-old.out",
                      fs::file_time_type::clock::now() - std::chrono::hours(25));
  fs::last_write_time(dir / "keep.txt", fs::file_time_type::clock::now() - std::chrono::hours(25));
  remove_old_runs(dir.path());
  EXPECT_FALSE(fs::exists(dir / "run-old.out"));
  EXPECT_TRUE(fs::exists(dir / "run-new.out"));
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));
  remove_old_runs(dir / "missing");  // no folder: nothing to do
}

}  // namespace
}  // namespace vextrel::obs
