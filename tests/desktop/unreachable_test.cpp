/*
 * Checks which service origins count as this computer, and that the notice shown when the service
 * cannot be reached gives advice to match.
 */
#include "vextrel_desktop/unreachable.h"

#include <gtest/gtest.h>

namespace vextrel::desktop {
namespace {

TEST(UnreachableNoticeTest, LoopbackOriginsAreThisComputer) {
  struct Case {
    const char* origin;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8765", true},
      {"http://127.3.4.5", true},
      {"http://localhost:8765", true},
      {"HTTP://LocalHost", true},
      {"http://[::1]:8765", true},
      {"http://user@127.0.0.1:1/x", true},
      {"https://api.vextrel.app", false},
      {"http://127.0.0.1.example.com", false},
      {"http://128.0.0.1:8765", false},
      {"http://127.0.0.256", false},
      {"http://localhost.example.com", false},
      {"http://[::2]:8765", false},
      {"http://10.0.0.1:8765", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_origin(c.origin), c.loopback) << c.origin;
}

// A loopback origin asks for the local service to be started, any other for the connection to be
// checked.
TEST(UnreachableNoticeTest, NamesTheAddressAndWhatToDo) {
  EXPECT_EQ(unreachable_notice("http://127.0.0.1:8765"),
            "Vextrel can't reach the clip service at http://127.0.0.1:8765. Start the local "
            "clip service on this computer (vextrel-service); Vextrel keeps trying for a few "
            "minutes.");
  EXPECT_EQ(unreachable_notice("https://api.vextrel.app"),
            "Vextrel can't reach the clip service at https://api.vextrel.app. Check your "
            "internet connection; Vextrel keeps trying for a few minutes.");
}

}  // namespace
}  // namespace vextrel::desktop
