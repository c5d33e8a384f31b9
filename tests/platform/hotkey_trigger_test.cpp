/*
 * Checks the text that xdg_shortcut_trigger makes from a HotkeyCombination. Each case builds its
 * combination with combo and compares the whole result, so the order of modifiers, the "+" between
 * parts and the spelling of the key are all tested together.
 */
#include <gtest/gtest.h>

#include "vextrel_platform/hotkey.h"

namespace vextrel {
namespace {

// The four flags come in the order ctrl, alt, shift, cmd. `named` tells a key given by name, such
// as "f9" or "enter", from one given as the character itself.
HotkeyCombination combo(bool ctrl, bool alt, bool shift, bool cmd, const std::string& key,
                        bool named) {
  HotkeyCombination c;
  c.ctrl = ctrl;
  c.alt = alt;
  c.shift = shift;
  c.cmd = cmd;
  c.key = key;
  c.named = named;
  return c;
}

TEST(XdgShortcutTrigger, ModifiersInOrderThenTheKeysymName) {
  // A "+" key must be spelled "plus", since "+" separates the parts. Characters outside ASCII are
  // decoded from UTF-8 and written as U and at least four upper-case hex digits: c3 a9 is code
  // point E9, so U00E9, while f0 9f 8e ac needs five, U1F3AC.
  struct Case {
    HotkeyCombination combination;
    std::string trigger;
  } cases[] = {
      {combo(true, false, true, false, "c", false), "CTRL+SHIFT+c"},
      {combo(true, true, true, true, "7", false), "CTRL+ALT+SHIFT+LOGO+7"},
      {combo(false, true, false, false, "f9", true), "ALT+F9"},
      {combo(false, false, false, false, "f24", true), "F24"},
      {combo(false, false, false, true, "page_up", true), "LOGO+Page_Up"},
      {combo(true, false, false, false, "enter", true), "CTRL+Return"},
      {combo(true, false, false, false, "esc", true), "CTRL+Escape"},
      {combo(true, false, false, false, "print_screen", true), "CTRL+Print"},
      {combo(true, false, false, false, "backspace", true), "CTRL+BackSpace"},
      {combo(true, false, false, false, "+", false), "CTRL+plus"},
      {combo(true, false, false, false, "/", false), "CTRL+slash"},
      {combo(true, false, false, false, ";", false), "CTRL+semicolon"},
      {combo(true, false, false, false, "[", false), "CTRL+bracketleft"},
      {combo(true, false, false, false, "`", false), "CTRL+grave"},
      {combo(true, false, false, false, "~", false), "CTRL+asciitilde"},
      {combo(true, false, false, false, "\xc3\xa9", false), "CTRL+U00E9"},         // é
      {combo(true, false, false, false, "\xe2\x82\xac", false), "CTRL+U20AC"},     // €
      {combo(true, false, false, false, "\xf0\x9f\x8e\xac", false), "CTRL+U1F3AC"},  // 🎬
  };
  for (const auto& c : cases) EXPECT_EQ(xdg_shortcut_trigger(c.combination), c.trigger);
}

}  // namespace
}  // namespace vextrel
