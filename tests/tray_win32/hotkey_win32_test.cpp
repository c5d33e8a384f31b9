// The global hotkey on Windows: registered on the listener's thread, fired by key presses
// (sent with SendInput, which passes the system's hotkey check as typed keys do), refused
// while another listener holds the combination, released by stop().
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/key_presses_win32.h"
#include "vextrel_client/hotkey_listener.h"

namespace vextrel {
namespace {

using namespace std::chrono_literals;

using testing::send_keys;

// Polls every 50 ms for at most about 5 s, since the callback raises the count on another thread
// some time after the keys are sent. A count above n also passes, so this proves at least n
// presses, not exactly n.
bool wait_for(const std::atomic<int>& count, int n) {
  for (int i = 0; i < 100 && count < n; ++i) std::this_thread::sleep_for(50ms);
  return count >= n;
}

TEST(HotkeyWin32, PressesOfTheCombinationCallBack) {
  struct Case {
    std::string combination;
    std::vector<WORD> keys;
  } cases[] = {
      {"<ctrl>+<alt>+k", {VK_CONTROL, VK_MENU, 'K'}},
      {"<shift>+<f9>", {VK_SHIFT, VK_F9}},
      {"<ctrl>+<page_down>", {VK_CONTROL, VK_NEXT}},
      {"<alt>+7", {VK_MENU, '7'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combination);
    std::atomic<int> presses{0};
    // Each case gets a fresh listener, declared after the counter its callback refers to, so the
    // counter outlives it.
    HotkeyListener listener;
    listener.start(c.combination, [&] { ++presses; });
    EXPECT_TRUE(listener.running());
    send_keys(c.keys);
    EXPECT_TRUE(wait_for(presses, 1));
    // Sent only once the first press was counted; the second shows that the registration survives
    // being fired.
    send_keys(c.keys);
    EXPECT_TRUE(wait_for(presses, 2));
    listener.stop();
    EXPECT_FALSE(listener.running());
  }
}

TEST(HotkeyWin32, AHeldCombinationIsAClearErrorUntilReleased) {
  HotkeyListener holder;
  holder.start("<ctrl>+<shift>+<f11>", [] {});
  HotkeyListener second;
  try {
    second.start("<ctrl>+<shift>+<f11>", [] {});
    ADD_FAILURE() << "registered twice";
  } catch (const HotkeyListenerError& e) {
    EXPECT_STREQ(e.what(), "the hotkey '<ctrl>+<shift>+<f11>' is already taken by another program");
  }
  EXPECT_FALSE(second.running());
  holder.stop();
  // The same object whose start was refused is started again: a failed start must leave a listener
  // usable.
  EXPECT_NO_THROW(second.start("<ctrl>+<shift>+<f11>", [] {}));
}

TEST(HotkeyWin32, SeveralCombinationsCallBackWithTheirIds) {
  // Guards ids, which the callback appends to while the test's thread polls its size.
  std::mutex mutex;
  std::vector<std::string> ids;
  HotkeyListener listener;
  listener.start({{"clip", "<ctrl>+<alt>+n", "Clip that"},
                  {"clip_60", "<shift>+<f6>", "Clip the last 60 seconds"},
                  {"clip_90", "<ctrl>+<shift>+<f6>", "Clip the last 90 seconds"}},
                 [&](const std::string& id) {
                   std::lock_guard lock(mutex);
                   ids.push_back(id);
                 });
  EXPECT_TRUE(listener.running());
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return ids.size();
  };
  // The order differs from the registration order, so an id taken from the wrong entry shows up.
  // Shift+F6 is also part of Ctrl+Shift+F6, and each press must report only its own id.
  const std::vector<std::vector<WORD>> keys = {
      {VK_SHIFT, VK_F6}, {VK_CONTROL, VK_SHIFT, VK_F6}, {VK_CONTROL, VK_MENU, 'N'}};
  for (size_t i = 0; i < keys.size(); ++i) {
    send_keys(keys[i]);
    // Waits for this press's id before the next is sent, which keeps the order of ids fixed: with
    // i = 1 it goes on once two ids are in, or after about 5 s.
    for (int n = 0; n < 100 && count() < i + 1; ++n) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(count(), 3u);
  EXPECT_EQ(ids, (std::vector<std::string>{"clip_60", "clip_90", "clip"}));

  // Every one is held until stop().
  HotkeyListener other;
  EXPECT_THROW(other.start("<ctrl>+<shift>+<f6>", [] {}), HotkeyListenerError);
  listener.stop();
  EXPECT_FALSE(listener.running());
  EXPECT_NO_THROW(other.start({{"a", "<ctrl>+<alt>+n", ""}, {"b", "<shift>+<f6>", ""},
                               {"c", "<ctrl>+<shift>+<f6>", ""}},
                              [](const std::string&) {}));
}

TEST(HotkeyWin32, OneHeldCombinationOfSeveralFailsTheWholeStart) {
  HotkeyListener holder;
  holder.start("<ctrl>+<shift>+<f10>", [] {});
  HotkeyListener listener;
  try {
    // The held combination stands in the middle, so the refusal comes with one entry before it to
    // undo and one after it.
    listener.start({{"clip", "<ctrl>+<alt>+m", "Clip that"},
                    {"clip_30", "<ctrl>+<shift>+<f10>", "Clip the last 30 seconds"},
                    {"clip_60", "<ctrl>+<shift>+<f12>", "Clip the last 60 seconds"}},
                   [](const std::string&) {});
    ADD_FAILURE() << "registered a held combination";
  } catch (const HotkeyListenerError& e) {
    EXPECT_STREQ(e.what(),
                 "the hotkey '<ctrl>+<shift>+<f10>' is already taken by another program");
  }
  EXPECT_FALSE(listener.running());
  // The one registered before the refusal was let go; none after it was registered.
  HotkeyListener other;
  // The holder still has F10, so only the other two combinations can be free here.
  EXPECT_NO_THROW(other.start({{"a", "<ctrl>+<alt>+m", ""}, {"b", "<ctrl>+<shift>+<f12>", ""}},
                              [](const std::string&) {}));
}

TEST(HotkeyWin32, CallbackMayStopItsOwnListener) {
  std::atomic<int> presses{0};
  HotkeyListener listener;
  // The callback runs on the listener's own thread, and a thread cannot wait for its own end. The
  // test therefore polls running() for up to about 2 s after the press is counted.
  listener.start("<ctrl>+<alt>+j", [&] {
    ++presses;
    listener.stop();
  });
  send_keys({VK_CONTROL, VK_MENU, 'J'});
  ASSERT_TRUE(wait_for(presses, 1));
  for (int i = 0; i < 100 && listener.running(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(listener.running());
  HotkeyListener other;  // the key was released
  EXPECT_NO_THROW(other.start("<ctrl>+<alt>+j", [] {}));
}

TEST(HotkeyWin32, CallbackMayDestroyItsOwnListener) {
  std::atomic<int> presses{0};
  auto listener = std::make_unique<HotkeyListener>();
  // The count rises only after the destructor has returned, so a counted press proves that
  // destruction inside the callback completes. The increment still uses the lambda's capture, so
  // the callback must outlive its listener while it runs.
  listener->start("<ctrl>+<alt>+u", [&] {
    listener.reset();
    ++presses;
  });
  send_keys({VK_CONTROL, VK_MENU, 'U'});
  ASSERT_TRUE(wait_for(presses, 1));
  // The thread ends by itself and releases the key.
  HotkeyListener other;
  bool registered = false;
  // No listener is left to ask whether it runs, so registering the key is itself the probe: a
  // refusal means it is still held, and the next try follows 20 ms later, up to 100 times.
  for (int i = 0; i < 100 && !registered; ++i) {
    try {
      other.start("<ctrl>+<alt>+u", [] {});
      registered = true;
    } catch (const HotkeyListenerError&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(registered);
}

}  // namespace
}  // namespace vextrel
