// The built program's --link as the OBS plugin runs it: a child process (fork and exec) whose
// events are read from a pipe while it runs, its device record under XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "desktop/cli_link_fixture.h"
#include "support/device_service.h"
#include "support/monitored_process.h"
#include "support/temp_dir.h"

namespace vextrel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

// The program as the OBS plugin runs it: a child process whose events are read
// line by line while it runs. The service answers the first poll only once the
// "code" event has arrived, so the event must be flushed as soon as it is made.
TEST_F(CliLinkTest, ChildProcessLinksAndLeavesTheDeviceRecord) {
  std::promise<void> code_seen;
  auto seen = code_seen.get_future().share();
  svc.before_poll([seen] { seen.wait_for(std::chrono::seconds(30)); });
  svc.script_start({Reply::json(svc.authorization("AB-CD"))});
  svc.script_poll({Reply::json(ANA)});

  testing::MonitoredProcess child(
      {(testing::binary_dir() / "desktop" / "Vextrel").string(), "--link", "--no-browser"},
      {{"VEXTREL_API=" + svc.url(), "XDG_CONFIG_HOME=" + (tmp / "config").string(),
        "HOME=" + (tmp / "home").string(), "DBUS_SESSION_BUS_ADDRESS=", "BROWSER=false"},
       ""});

  // The first poll comes after the shortest interval, 5 s of real time.
  EXPECT_EQ(child.next_line(30s), code_event("AB-CD"));
  code_seen.set_value();
  EXPECT_EQ(child.next_line(30s), LINKED_ANA);
  EXPECT_EQ(child.next_line(30s), std::nullopt);
  EXPECT_EQ(child.wait(30s), 0);
  EXPECT_EQ(testing::read_file(tmp / "config" / "Vextrel" / "device.json"), dump_line(ANA));
  EXPECT_EQ(svc.poll_requests().size(), 1u);
}

}  // namespace
}  // namespace vextrel::desktop
