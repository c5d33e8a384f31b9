// The controller runs a stand-in Vextrel, a real program that plays a recorded
// event stream for each command, as real child processes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "vextrel_platform/process_id.h"

namespace vextrel::obs {
namespace {

TEST_F(ControllerTest, AClipThatGoesThroughIsToldStepByStep) {
  play("process", "process_done");
  play("recent", "recent");
  Controller controller(options());
  PluginSettings settings = controller.settings();
  settings.seconds = 30;
  settings.layout = "crop";
  controller.set_settings(settings);

  controller.clip("/replays/Replay 1.mkv", "Scene 2");
  // The recent list is filled by the last command of the chain, so once it holds its two entries
  // the messages and the call log can be compared whole.
  ASSERT_TRUE(wait_for([&] { return controller.state().recent.size() == 2; }));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "Replay saved. Making your Short…",
                "Replay copied to /home/ana/Videos/Vextrel/raw/2024-05-01_20-15-03_Scene_raw.mp4. "
                "Uploading…",
                "Uploaded (3/30 this month). Waiting for the vertical clips…",
                "Your Short is ready: "
                "/home/ana/Videos/Vextrel/formatted/2024-05-01_20-15-03_Scene_vertical_split.mp4"}));
  PanelState state = controller.state();
  EXPECT_EQ(state.last_clip_path,
            "/home/ana/Videos/Vextrel/formatted/2024-05-01_20-15-03_Scene_vertical_split.mp4");
  // Style, font and save folder are still empty and therefore add no option. The log holding
  // exactly two lines also shows that neither constructing the controller nor set_settings()
  // starts a child.
  EXPECT_EQ(calls(),
            "--process /replays/Replay 1.mkv --seconds 30 --layout=crop --scene=Scene 2\n"
            "--recent\n");
  controller.shutdown();
  // is_empty() throws on a path that does not exist, so the work folder itself has to outlive the
  // output files in it.
  EXPECT_TRUE(fs::is_empty(dir_ / "runs"));  // the output files went with the run
}

TEST_F(ControllerTest, TheFacecamGoesToTheClipJob) {
  play("process", "process_done");
  play("recent", "recent");
  Controller controller(options());
  // No settings were changed and the scene is empty, so the command carries the default 60
  // seconds, no --scene, and the rectangle's four numbers in their declared order.
  controller.clip("/replays/r.mkv", "", FacecamRect{0.75, 0.05, 0.25, 0.3});
  ASSERT_TRUE(wait_for([&] { return controller.state().recent.size() == 2; }));
  EXPECT_EQ(calls(),
            "--process /replays/r.mkv --seconds 60 --facecam=0.75,0.05,0.25,0.3\n"
            "--recent\n");
  controller.shutdown();
}

TEST_F(ControllerTest, AnUnlinkedComputerIsAskedToLink) {
  play("process", "process_not_connected", 1);
  play("status", "status_linked");
  Controller controller(options());
  // The account is brought to linked first, and the status recording keeps saying so. The
  // not_linked at the end can therefore only come from the failed clip job.
  controller.refresh();
  ASSERT_TRUE(wait_for([&] { return controller.state().account == Account::linked; }));
  controller.clip("/replays/r.mkv", "");
  ASSERT_TRUE(wait_for_message("This computer is not connected"));
  // Read without another wait: the account has to be changed by the time the message is sent.
  EXPECT_EQ(controller.state().account, Account::not_linked);
}

TEST_F(ControllerTest, NoiseAndFailuresEndInAMessage) {
  // The first line must be skipped as noise without ending the run. The second is a log event, and
  // the path in its text is what the closing message names as the raw clip.
  before("process",
         "say not json at all\nsay {\"event\": \"log\", \"message\": "
         "\"Vextrel: saved /raw.mp4\"}\n");
  testing::write_file(dir_ / "scripts" / "process.rc", "7");
  Controller controller(options());
  controller.clip("/r.mkv", "");
  ASSERT_TRUE(wait_for_message("Vextrel stopped without a result"));
  EXPECT_EQ(messages().back(),
            "Vextrel stopped without a result (exit status 7); the raw clip is /raw.mp4.");
}

TEST_F(ControllerTest, AHungClipJobIsEndedAtItsLimit) {
  before("process", "pid pid\nsleep 60000\n");
  auto o = options();
  // Limits are set before the options are moved into the controller. The child sleeps far longer
  // than the 20 s that wait_for() allows, so the message can only come from this 300 ms limit.
  o.limits.process = 300ms;
  Controller controller(std::move(o));
  controller.clip("/r.mkv", "");
  ASSERT_TRUE(wait_for_message("Vextrel was stopped after"));
  const long pid = std::stol(testing::read_file(dir_ / "scripts" / "pid"));
  // Checked right after the message, so the child must be gone before the user is told that it was
  // stopped.
  EXPECT_FALSE(process_alive(pid)) << "the hung child still runs";
}

TEST_F(ControllerTest, QuittingLeavesAClipJobRunningButEndsQueries) {
  // The clip job writes its result a while after OBS quit.
  before("process", "sleep 1000\ntouch finished\n");
  before("status", "pid status-pid\nsleep 60000\n");
  Controller controller(options());
  controller.clip("/r.mkv", "");
  controller.refresh();
  // Both children must really be running before shutdown(); otherwise it could pass by never
  // having started them. The pid file shows that the status child got as far as its sleep.
  ASSERT_TRUE(wait_for([&] {
    return controller.running_clips() == 1 && fs::exists(dir_ / "scripts" / "status-pid");
  }));
  controller.shutdown();
  // The count drops to 0 although the clip job lives on: the controller lets go of the job instead
  // of waiting for it. The absent "finished" file shows that shutdown() returned before the job
  // was done.
  EXPECT_EQ(controller.running_clips(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "scripts" / "finished"));
  const long status_pid = std::stol(testing::read_file(dir_ / "scripts" / "status-pid"));
  // Queries are treated the other way round: their child has ended by the time shutdown() returns.
  EXPECT_FALSE(process_alive(status_pid)) << "the status query still runs";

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
  // The flag is set within link() itself, so the panel can show the linking state before the child
  // has said anything.
  EXPECT_TRUE(controller.state().linking);
  ASSERT_TRUE(wait_for([&] { return !controller.state().layouts.empty(); }));
  PanelState state = controller.state();
  EXPECT_FALSE(state.linking);
  EXPECT_EQ(state.account, Account::linked);
  EXPECT_EQ(state.login, "ana");
  // One message for the whole sequence: the status and recent queries that follow a link update
  // the state silently.
  EXPECT_EQ(messages(), (std::vector<std::string>{"This computer is linked as ana."}));
  ASSERT_TRUE(wait_for([&] { return controller.state().recent.size() == 2; }));
  // The test asked only for link(); the controller adds the other two queries itself, in this
  // order.
  EXPECT_EQ(calls(), "--link\n--status\n--recent\n");
}

// The child prints its code and then sleeps, so the link stays open until it is cancelled. Waiting
// for the code first makes sure that the cancel meets a live child.
TEST_F(ControllerTest, ALinkCanBeCancelled) {
  before("link",
         "say {\"event\": \"code\", \"code\": \"AB-CD\", \"url\": \"http://x/d\"}\n"
         "sleep 60000\n");
  Controller controller(options());
  controller.link();
  ASSERT_TRUE(wait_for([&] { return controller.state().link_code == "AB-CD"; }));
  controller.cancel_link();
  ASSERT_TRUE(wait_for([&] { return !controller.state().linking; }));
  // A cancelled link is reported through the same field as an error, not left blank.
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
  // With no recording the child prints nothing and exits with 3. That has to end as failed, with
  // the reason in the text, and not as not_linked.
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
  // There is no wait here: without a program both calls report on the spot, one message each, and
  // clip() also leaves the text in last_clip.
  controller.clip("/r.mkv", "");
  controller.link();
  EXPECT_EQ(messages(), (std::vector<std::string>{"The Vextrel program was not found.",
                                                  "The Vextrel program was not found."}));
  EXPECT_EQ(controller.state().last_clip, "The Vextrel program was not found.");
}

TEST_F(ControllerTest, ABrokenProgramIsAMessageNotACrash) {
  // Not a program file of any system, and not marked as one where that counts.
  testing::write_file(program_, "not a program");
  fs::permissions(program_, fs::perms::owner_read | fs::perms::owner_write);
  Controller controller(options());
  controller.clip("/r.mkv", "");
  ASSERT_TRUE(wait_for_message("Vextrel could not be started"));
}

TEST_F(ControllerTest, SettingsAreKeptAcrossRestarts) {
  {
    // The inner scope destroys the first controller before the second one loads. Both get the same
    // settings path from options(), so the values can only travel through the file.
    Controller controller(options());
    controller.set_settings({120, "fit", "title", "DejaVu Serif", "/clips", ""});
  }
  Controller again(options());
  PluginSettings s = again.settings();
  EXPECT_EQ(s.seconds, 120);
  EXPECT_EQ(s.layout, "fit");
  EXPECT_EQ(s.save_dir, "/clips");
}

TEST(RemoveOldRuns, OnlyOldRunFiles) {
  testing::TempDir dir;
  testing::write_file(dir / "run-old.out", "x");
  testing::write_file(dir / "run-new.out", "x");
  testing::write_file(dir / "keep.txt", "x");
  // A file must match in both name and age to be removed: run-new.out has the name but is fresh,
  // and keep.txt is just as old but has another name.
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
