/*
 * Checks the global hotkey listener, from reading a combination's text to calling back when the
 * keys are pressed. The parsing and refusal tests need no display. The others start a virtual X
 * server, point DISPLAY at it and send key presses with xdotool. Callbacks may arrive on the
 * listener's own thread, so small helper classes collect them under a lock and let the test wait
 * for a number of them. Whether a key was really released is checked by letting another listener
 * take it.
 */
#include "vextrel_client/hotkey_listener.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/media.h"

#include "support/xvfb.h"

namespace vextrel {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;

// X modifier bits as the keyboard state reports them.
constexpr unsigned LOCK_MASK = 1u << 1;  // Caps Lock
// Which bit Num Lock uses depends on the keymap, so the lock test compares the server's real
// modifier state with this value.
constexpr unsigned MOD2_MASK = 1u << 4;  // Num Lock on the virtual display's keymap

// Modifier and key names are read without regard to case, and a single letter comes back in lower
// case. In "<ctrl>++" the last plus is the key itself. The last case is one character made of two
// UTF-8 bytes, which must not be taken for two keys.
TEST(ParseCombination, ReadsTheListenerSyntax) {
  struct Case {
    std::string text;
    bool ctrl, alt, shift, cmd;
    std::string key;
    bool named;
  } cases[] = {
      {"<ctrl>+<shift>+c", true, false, true, false, "c", false},
      {"<alt>+<f9>", false, true, false, false, "f9", true},
      {"<f9>", false, false, false, false, "f9", true},
      {"<cmd>+<page_down>", false, false, false, true, "page_down", true},
      {"<CTRL>+<Alt>+C", true, true, false, false, "c", false},
      {"<ctrl>++", true, false, false, false, "+", false},
      {"<ctrl>+<esc>", true, false, false, false, "esc", true},
      {"<ctrl>+\xc3\xa9", true, false, false, false, "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HotkeyCombination h = parse_combination(c.text);
    EXPECT_EQ(h.ctrl, c.ctrl);
    EXPECT_EQ(h.alt, c.alt);
    EXPECT_EQ(h.shift, c.shift);
    EXPECT_EQ(h.cmd, c.cmd);
    EXPECT_EQ(h.key, c.key);
    EXPECT_EQ(h.named, c.named);
  }
}

// Each refusal names its cause. An empty part, modifiers without a key, and two keys are told
// apart, and a modifier written without its angle brackets is reported as not being a key.
TEST(ParseCombination, RefusesWhatItCannotListenFor) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "has an empty part"},
      {"<ctrl>+", "has an empty part"},
      {"<ctrl>+<shift>", "has no key"},
      {"<ctrl>+a+b", "has more than one key"},
      {"<ctrl>+<f25>", "unknown key <f25>"},
      {"Ctrl+Shift+C", "'Ctrl' in hotkey 'Ctrl+Shift+C' is not a key"},
      {"<ctrl>+\x01", "is not a key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_combination(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const HotkeyListenerError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}


TEST(HotkeyListener, FailsClearlyWithoutAnXDisplay) {
  struct Case {
    // No value removes the variable from the environment. An empty DISPLAY also counts as no
    // display, and the message then depends on whether a Wayland session is running.
    std::optional<std::string> display, wayland;
    std::string message;
  } cases[] = {
      {std::nullopt, std::nullopt, "no X display to listen on (DISPLAY is not set)"},
      {"", "wayland-0", "this Wayland session has none"},
      {":31999", std::nullopt, "cannot open the X display ':31999'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScopedEnv d("DISPLAY", c.display);
    ScopedEnv w("WAYLAND_DISPLAY", c.wayland);
    HotkeyListener listener;
    try {
      listener.start("<ctrl>+<shift>+c", [] {});
      ADD_FAILURE() << "started";
    } catch (const HotkeyListenerError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // A start that throws leaves the listener stopped.
    EXPECT_FALSE(listener.running());
  }
}

// Counts callback calls and waits, for a bounded time, for a number of them.
class Presses {
 public:
  // The callback keeps a pointer to this object, so it must not be called once the object is gone.
  HotkeyListener::Callback callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    // The count is a running total checked under the lock, so a press that came before the wait
    // still counts. After ten seconds without enough presses the result is false.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class HotkeyListenerX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<testing::Xvfb>();
    // The listener finds its server through DISPLAY, so the variable is set once the virtual
    // server is up.
    display_.emplace("DISPLAY", xvfb_->display());
  }

  // Presses keys the way a keyboard does, through the XTEST extension.
  void press(const std::string& keys) {
    ProcessResult r = xvfb_->run({"xdotool", "key", keys});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  // Declared after the server, so it is destroyed first: DISPLAY gets its old value back before
  // the server ends.
  std::optional<ScopedEnv> display_;
};

// X matches a grabbed key against the exact modifier state, in which Caps Lock and Num Lock count
// too. The steps therefore go through the four lock states: none, Num Lock, both, and Caps Lock
// alone.
TEST_F(HotkeyListenerX11, FiresOnEachPressWhateverLockKeysAreOn) {
  Presses presses;
  HotkeyListener listener;
  listener.start("<ctrl>+<shift>+c", presses.callback());
  EXPECT_TRUE(listener.running());

  struct Step {
    const char* toggle;  // lock key switched before the press, or nothing
    unsigned locks;      // lock modifiers that are on afterwards
  } steps[] = {
      {nullptr, 0},
      {"Num_Lock", MOD2_MASK},
      {"Caps_Lock", MOD2_MASK | LOCK_MASK},
      {"Num_Lock", LOCK_MASK},
      {"Caps_Lock", 0},
  };
  int expected = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.toggle ? step.toggle : "no lock");
    if (step.toggle) press(step.toggle);
    // Makes sure the toggle took effect; otherwise a step could pass without testing its lock
    // state.
    ASSERT_EQ(xvfb_->modifier_state() & (LOCK_MASK | MOD2_MASK), step.locks);
    press("ctrl+shift+c");
    ASSERT_TRUE(presses.wait_for(++expected)) << "no callback";
  }
  // The wrong keys go first and the right ones after. Five presses were counted before, so a total
  // of six once the right one arrives shows that the wrong one did not call back.
  press("shift+c");  // not the combination
  press("ctrl+shift+c");
  ASSERT_TRUE(presses.wait_for(expected + 1));
  EXPECT_EQ(presses.count(), expected + 1);
}

TEST_F(HotkeyListenerX11, ListensForNamedKeysAndModifiers) {
  struct Case {
    // The left text is in the listener's syntax and the right one in xdotool's, which has its own
    // names: <cmd> is super and <page_up> is Prior. An exclamation mark is typed with Shift and 1,
    // so "<ctrl>+!" has to fire although its text does not name Shift.
    std::string combination, keys;
  } cases[] = {
      {"<alt>+<f9>", "alt+F9"},           {"<f9>", "F9"},
      {"<cmd>+<page_up>", "super+Prior"}, {"<ctrl>+<alt>+<print_screen>", "ctrl+alt+Print"},
      {"<ctrl>+!", "ctrl+shift+1"},
  };
  HotkeyListener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combination);
    Presses presses;
    listener.start(c.combination, presses.callback());  // replaces the previous one
    press(c.keys);
    EXPECT_TRUE(presses.wait_for(1)) << "no callback";
  }
}

TEST_F(HotkeyListenerX11, KeyHeldByAnotherProgramIsAClearError) {
  HotkeyListener holder;
  holder.start("<ctrl>+<shift>+c", [] {});

  HotkeyListener second;  // its own connection: another client to the X server
  try {
    second.start("<ctrl>+<shift>+c", [] {});
    FAIL() << "grabbed a key that is taken";
  } catch (const HotkeyListenerError& e) {
    // The error quotes the combination as it was given, so the user can see which one to change.
    EXPECT_EQ(std::string(e.what()),
              "the hotkey '<ctrl>+<shift>+c' is already taken by another program");
  }
  EXPECT_FALSE(second.running());

  // Once the holder lets go of every variant of the key, the second listener gets them all.
  holder.stop();
  EXPECT_FALSE(holder.running());
  Presses presses;
  // The same listener object can be started again after a start that failed.
  second.start("<ctrl>+<shift>+c", presses.callback());
  // With Num Lock on, the press arrives only if that variant of the key was taken over as well,
  // not just the plain one.
  press("Num_Lock");
  press("ctrl+shift+c");
  EXPECT_TRUE(presses.wait_for(1));
}

TEST_F(HotkeyListenerX11, ReplacingReleasesTheOldCombination) {
  Presses first, second;
  HotkeyListener listener;
  listener.start("<ctrl>+<shift>+c", first.callback());
  listener.start("<alt>+<f9>", second.callback());

  HotkeyListener other;
  // The first listener is still running here with its new keys, so this works only if replacing
  // them gave up the old ones.
  EXPECT_NO_THROW(other.start("<ctrl>+<shift>+c", [] {}));
  press("alt+F9");
  EXPECT_TRUE(second.wait_for(1));
  EXPECT_EQ(first.count(), 0);
}

TEST_F(HotkeyListenerX11, CallbackMayStopItsOwnListener) {
  HotkeyListener listener;
  Presses presses;
  auto count = presses.callback();
  // stop() is called from inside the callback, where waiting for the listener's thread to end
  // would mean waiting for itself. The count follows the stop, which shows that the callback still
  // runs to its end.
  listener.start("<f9>", [&] {
    listener.stop();
    count();
  });
  press("F9");
  ASSERT_TRUE(presses.wait_for(1));
  listener.stop();  // joins the thread that ended by itself
  EXPECT_FALSE(listener.running());

  HotkeyListener other;  // the key was released
  EXPECT_NO_THROW(other.start("<f9>", [] {}));
}

// Records the ids the callback is given and waits, for a bounded time, for a number of them.
class Ids {
 public:
  HotkeyListener::PressCallback callback() {
    return [this](const std::string& id) {
      std::lock_guard lock(mutex_);
      ids_.push_back(id);
      changed_.notify_all();
    };
  }
  // Like the count of presses, this looks at the total so far, so the number asked for grows over
  // a test and is not a number of new ids.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ids_.size() >= n; });
  }
  // Returns a copy made under the lock, so the test can compare it while the listener may still
  // add to the list.
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ids_;
};

TEST_F(HotkeyListenerX11, SeveralKeysAtOnceCallBackWithTheirIds) {
  // F6 alone and with Ctrl share a key: the modifiers choose.
  const std::vector<HotkeyText> keys = {
      {"clip", "<ctrl>+<shift>+c", "Clip that"},
      {"clip_60", "<f6>", "Clip the last 60 seconds"},
      {"clip_90", "<ctrl>+<f6>", "Clip the last 90 seconds"},
      {"clip_120", "<alt>+7", "Clip the last 120 seconds"},
  };
  Ids ids;
  HotkeyListener listener;
  // One listener binds the whole list, and the callback gets the id of the key that was pressed.
  listener.start(keys, ids.callback());
  EXPECT_TRUE(listener.running());
  press("F6");
  ASSERT_TRUE(ids.wait_for(1));
  press("Num_Lock");  // every key fires whatever lock keys are on
  press("ctrl+F6");
  ASSERT_TRUE(ids.wait_for(2));
  // Switches Num Lock off again; the remaining presses are made without it.
  press("Num_Lock");
  press("alt+7");
  ASSERT_TRUE(ids.wait_for(3));
  press("ctrl+shift+c");
  ASSERT_TRUE(ids.wait_for(4));
  press("F6");
  ASSERT_TRUE(ids.wait_for(5));
  // The order is that of the presses, not of the list, and F6 appears twice because it was pressed
  // twice.
  EXPECT_EQ(ids.ids(),
            (std::vector<std::string>{"clip_60", "clip_90", "clip_120", "clip", "clip_60"}));

  // Every key is held: another program gets none of them; stop() lets go of all.
  for (const auto& key : keys) {
    SCOPED_TRACE(key.combination);
    HotkeyListener other;
    // A fresh listener is a separate client of the X server, so its refusal proves that the key is
    // really held.
    EXPECT_THROW(other.start(key.combination, [] {}), HotkeyListenerError);
  }
  listener.stop();
  EXPECT_FALSE(listener.running());
  for (const auto& key : keys) {
    SCOPED_TRACE(key.combination);
    HotkeyListener other;
    EXPECT_NO_THROW(other.start(key.combination, [] {}));
  }
}

TEST_F(HotkeyListenerX11, OneTakenKeyOfSeveralFailsTheWholeStart) {
  HotkeyListener holder;
  holder.start("<f7>", [] {});

  Ids ids;
  HotkeyListener listener;
  try {
    // The taken key stands in the middle on purpose: the one before it has been grabbed when the
    // start fails, and the one after it has not been tried.
    listener.start({{"clip", "<ctrl>+<shift>+c", "Clip that"},
                    {"clip_120", "<f7>", "Clip the last 120 seconds"},
                    {"clip_30", "<f8>", "Clip the last 30 seconds"}},
                   ids.callback());
    FAIL() << "started with a key that is taken";
  } catch (const HotkeyListenerError& e) {
    EXPECT_EQ(std::string(e.what()), "the hotkey '<f7>' is already taken by another program");
  }
  EXPECT_FALSE(listener.running());
  // The keys grabbed before the refusal were let go again; none after it was grabbed.
  HotkeyListener other;
  EXPECT_NO_THROW(other.start({{"a", "<ctrl>+<shift>+c", ""}, {"b", "<f8>", ""}}, [](auto&) {}));
  // This listener now holds Ctrl+Shift+C itself and has to let go before the first one can start
  // again.
  other.stop();

  // Once F7 is free, the same keys all work.
  holder.stop();
  listener.start({{"clip", "<ctrl>+<shift>+c", "Clip that"},
                  {"clip_120", "<f7>", "Clip the last 120 seconds"}},
                 ids.callback());
  press("F7");
  ASSERT_TRUE(ids.wait_for(1));
  // The refused start left no callbacks behind, so the list holds just this one press.
  EXPECT_EQ(ids.ids(), std::vector<std::string>{"clip_120"});
}

// The list is checked as a whole: it must not be empty, ids must differ, and so must the keys once
// they are parsed. "<f6>" and "<F6>" differ as text but mean the same key.
TEST(HotkeyListener, RefusesAListThatCannotBeBound) {
  struct Case {
    std::vector<HotkeyText> keys;
    std::string message;
  } cases[] = {
      {{}, "no hotkey to listen for"},
      {{{"a", "<f6>", ""}, {"a", "<f7>", ""}}, "two hotkeys have the id 'a'"},
      {{{"a", "<f6>", ""}, {"b", "<F6>", ""}}, "the hotkeys '<f6>' and '<F6>' are the same keys"},
      {{{"a", "<f6>", ""}, {"b", "<f66>", ""}}, "unknown key <f66> in hotkey '<f66>'"},
  };
  // With no display set, a listener that looked for one first would fail with a different message
  // than those expected here.
  ScopedEnv d("DISPLAY", std::nullopt);  // refused before any display is asked
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    HotkeyListener listener;
    try {
      listener.start(c.keys, [](const std::string&) {});
      ADD_FAILURE() << "started";
    } catch (const HotkeyListenerError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(listener.running());
  }
}

TEST_F(HotkeyListenerX11, AServerThatDoesNotAnswerIsGivenUpOnAndNeverCallsBack) {
  struct Case {
    const char* name;
    bool frozen;
  } cases[] = {{"frozen server", true}, {"working server", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Presses presses;
    // The time limit for the server's answer is cut to half a second so that the frozen case ends
    // soon.
    HotkeyListener listener(std::chrono::milliseconds(500));
    if (c.frozen) xvfb_->freeze();
    try {
      listener.start("<ctrl>+<shift>+c", presses.callback());
      EXPECT_FALSE(c.frozen) << "started on a frozen server";
    } catch (const HotkeyListenerError& e) {
      EXPECT_TRUE(c.frozen) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("does not answer"));
    }
    EXPECT_EQ(listener.running(), !c.frozen);
    // The server has to run again before xdotool can press keys, and it may then still handle what
    // the abandoned attempt had sent.
    if (c.frozen) xvfb_->thaw();
    // Once the server is back, the abandoned attempt gives the key up again.
    for (int i = 0; i < 50; ++i) {
      // On the working server the first press that calls back ends the loop. After the frozen case
      // six presses are sent without waiting, and none may call back. The second case then takes
      // the same combination on the same server, which works only if the abandoned attempt no
      // longer holds it.
      press("ctrl+shift+c");
      if (!c.frozen && presses.wait_for(1)) break;
      if (c.frozen && i == 5) break;
    }
    EXPECT_EQ(presses.count() > 0, !c.frozen);
    listener.stop();
  }
}

TEST_F(HotkeyListenerX11, LosingTheDisplayEndsOnlyTheListener) {
  HotkeyListener listener;
  listener.start("<ctrl>+<shift>+c", [] {});
  xvfb_.reset();  // the X server goes away under the running listener
  // The loss is noticed on the listener's side, so the test polls for up to 1000 * 10 ms = 10
  // seconds instead of expecting it at once.
  for (int i = 0; i < 1000 && listener.running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(listener.running());
  // Stopping a listener that has already ended by itself is allowed, and reaching this line shows
  // that the program outlived the lost display.
  listener.stop();
}

}  // namespace
}  // namespace vextrel
