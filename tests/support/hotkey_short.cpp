#include "support/hotkey_short.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/wait.h"
#include "vextrel_desktop/obsws.h"

namespace vextrel::testing {

using namespace std::chrono_literals;

void hotkey_to_short(const DesktopStack& stack, desktop::OBSClient& obs, AnnouncedShort& made,
                     const std::string& keys) {
  ASSERT_TRUE(wait_until(30s, [&] {
    return obs.call("GetReplayBufferStatus").value("outputActive", false);
  })) << "the replay buffer did not start";
  std::this_thread::sleep_for(3s);  // a little video in the buffer

  // The hotkey: the replay is saved, copied into the library and made into a Short.
  ASSERT_EQ(stack.run({"xdotool", "key", keys}).exit_code, 0);
  auto ready = stack.notification("Your Short is ready: ", 240s);
  ASSERT_TRUE(ready) << ::testing::PrintToString(stack.notifications());
  made.notification = *ready;
  made.path = ready->substr(std::string("Your Short is ready: ").size());
}

}  // namespace vextrel::testing
