// The tray menu model: the items, their labels and states for the application's states.
#include <gtest/gtest.h>

#include <functional>

#include "vextrel_desktop/tray_menu.h"

namespace vextrel::desktop {
namespace {

using Kind = TrayItem::Kind;

// One line per item, depth first: its label and the states that differ from a plain item.
std::vector<std::string> lines(const std::vector<TrayItem>& items, const std::string& indent = "") {
  // Each call handles one level and puts an item before its children, so the result reads like the
  // menu with its submenus open.
  std::vector<std::string> out;
  for (const TrayItem& i : items) {
    std::string line = indent + (i.kind == Kind::separator ? "----" : i.label);
    if (i.kind == Kind::submenu) line += " >";
    if (!i.enabled) line += " [disabled]";
    if (!i.visible) line += " [hidden]";
    // Round brackets mark one choice out of several, square ones a switch of its own: the checked
    // 60 second length gives "60 s (x)", autostart turned off gives "Start with computer [ ]".
    if (i.checkable) line += std::string(i.radio ? " (" : " [") + (i.checked ? "x" : " ") +
                             (i.radio ? ")" : "]");
    if (i.is_default) line += " [default]";
    out.push_back(line);
    // Two more spaces per level: the lengths sit under Clip length, which sits under Settings, so
    // their lines begin with four spaces.
    for (const std::string& sub : lines(i.items, indent + "  ")) out.push_back(sub);
  }
  return out;
}

// Compares the whole menu for three states, so an item added, dropped, renamed or moved fails the
// test. The number and order of items stay the same in all three; only labels and flags change.
TEST(TrayMenu, LabelsAndStatesFollowTheApplication) {
  TrayState signed_out;
  signed_out.status = "Starting…";
  signed_out.hotkey = "Ctrl+Shift+C";
  signed_out.seconds = 60;
  signed_out.version = "1.0.2";

  TrayState signing_in = signed_out;
  signing_in.status = "waiting for OBS or Meld Studio";
  signing_in.signing_in = true;
  signing_in.code = "ABCD-1234";
  signing_in.seconds = 45;  // a length the menu does not offer checks none
  signing_in.autostart = true;

  TrayState signed_in = signed_out;
  signed_in.status = "connected to OBS · Replay Buffer on";
  signed_in.hotkey = "Alt+F9";
  signed_in.linked = true;
  signed_in.code = "ABCD-1234";  // a code left over from the sign-in is not shown
  // With no length known, all four choices stay unchecked, as for a length that is not on offer.
  signed_in.seconds = std::nullopt;

  // The code item is hidden rather than left out, which is why the first menu has a line with an
  // empty label and the third still holds the old code. Sign out is enabled only in the state with
  // linked set.
  struct Case {
    const char* name;
    TrayState state;
    std::vector<std::string> menu;
  } cases[] = {
      {"signed out", signed_out,
       {"Clip that  (Ctrl+Shift+C) [default]", "Starting… [disabled]", "Sign in…",
        " [hidden]", "Open clips folder", "----", "Settings >", "  Hotkey: Ctrl+Shift+C…",
        "  Clip length >", "    30 s ( )", "    60 s (x)", "    90 s ( )", "    120 s ( )",
        "  Start with computer [ ]", "  Meld clip folder…", "  OBS facecam source…", "  Sign out [disabled]",
        "Vextrel Desktop 1.0.2", "Quit"}},
      {"signing in", signing_in,
       {"Clip that  (Ctrl+Shift+C) [default]", "waiting for OBS or Meld Studio [disabled]",
        "Open sign-in page", "Your code: ABCD-1234", "Open clips folder", "----", "Settings >",
        "  Hotkey: Ctrl+Shift+C…", "  Clip length >", "    30 s ( )", "    60 s ( )",
        "    90 s ( )", "    120 s ( )", "  Start with computer [x]", "  Meld clip folder…", "  OBS facecam source…",
        "  Sign out [disabled]", "Vextrel Desktop 1.0.2", "Quit"}},
      {"signed in", signed_in,
       {"Clip that  (Alt+F9) [default]", "connected to OBS · Replay Buffer on [disabled]",
        "Signed in [disabled]", "Your code: ABCD-1234 [hidden]", "Open clips folder", "----",
        "Settings >", "  Hotkey: Alt+F9…", "  Clip length >", "    30 s ( )", "    60 s ( )",
        "    90 s ( )", "    120 s ( )", "  Start with computer [ ]", "  Meld clip folder…", "  OBS facecam source…",
        "  Sign out", "Vextrel Desktop 1.0.2", "Quit"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(tray_menu(c.state)), c.menu) << c.name;
}

TEST(TrayMenu, EveryItemCarriesItsAction) {
  TrayState state;
  state.version = "1.0.2";
  std::vector<std::pair<TrayAction, int>> actions;
  // A std::function rather than auto, because the lambda calls itself by name and captures that
  // name by reference.
  std::function<void(const std::vector<TrayItem>&)> walk = [&](const auto& items) {
    for (const TrayItem& i : items) {
      // Separators and submenus are passed over, but the children of a submenu are still visited
      // below.
      if (i.kind == Kind::action) actions.emplace_back(i.action, i.value);
      walk(i.items);
    }
  };
  walk(tray_menu(state));
  using A = TrayAction;
  // The pairs come in menu order. The second is the status line, which carries none; the version
  // line near the end carries open_addons. Only the clip lengths use the value, as seconds: the 90
  // s item gives {set_seconds, 90}.
  EXPECT_EQ(actions, (std::vector<std::pair<TrayAction, int>>{
                         {A::clip_that, 0},
                         {A::none, 0},
                         {A::sign_in, 0},
                         {A::show_code, 0},
                         {A::open_clips, 0},
                         {A::change_hotkey, 0},
                         {A::set_seconds, 30},
                         {A::set_seconds, 60},
                         {A::set_seconds, 90},
                         {A::set_seconds, 120},
                         {A::toggle_autostart, 0},
                         {A::set_meld_dir, 0},
                         {A::set_facecam_source, 0},
                         {A::sign_out, 0},
                         {A::open_addons, 0},
                         {A::quit, 0},
                     }));
  EXPECT_EQ(tray_tooltip("OBS closed"), "Vextrel: OBS closed");
}

// Buttons and click follow from the message: a clip path brings both file buttons, and the text
// with the tray menu hint brings the sign-in button, while the same text without the hint brings
// none.
TEST(Notices, ButtonsFollowTheMessage) {
  struct Case {
    EngineMessage message;
    std::string clip;
    std::vector<std::string> keys;
    bool click_opens;
  };
  const std::vector<Case> cases = {
      {ClipNotice{ClipNoticeKind::short_ready, "/home/a/Videos/Vextrel/formatted/x.mp4", ""},
       "/home/a/Videos/Vextrel/formatted/x.mp4", {"open", "show-in-folder"}, true},
      {"Sign in to Vextrel first (tray menu → Sign in)", "", {"sign-in"}, false},
      {ClipNotice{ClipNoticeKind::short_ready, "", ""}, "", {}, false},  // no path: nothing to open
      {"Start OBS or Meld Studio first", "", {}, false},
      {"Sign in to Vextrel first", "", {}, false},
  };
  for (const Case& c : cases) {
    // The text is read back from the message, so a ClipNotice is checked against whatever wording
    // EngineMessage gave it.
    SCOPED_TRACE(c.message.text);
    const Notice n = notice_for(c.message);
    EXPECT_EQ(n.text, c.message.text);
    EXPECT_EQ(n.clip, c.clip);
    std::vector<std::string> keys;
    for (const NoticeButton& b : n.buttons) keys.push_back(b.key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(n.on_click == NoticeAction::open_clip, c.click_opens);
  }
  const Notice ready = notice_for(ClipNotice{ClipNoticeKind::short_ready, "/v/x.mp4", ""});
  // Asserted, not expected, because the lines below index the buttons and would read past the end
  // of a shorter list.
  ASSERT_EQ(ready.buttons.size(), 2u);
  EXPECT_EQ(ready.buttons[0].label, "Open");
  EXPECT_EQ(ready.buttons[0].action, NoticeAction::open_clip);
  EXPECT_EQ(ready.buttons[1].label, "Show in folder");
  EXPECT_EQ(ready.buttons[1].action, NoticeAction::show_in_folder);
  EXPECT_EQ(notice_for("Sign in to Vextrel first (tray menu → Sign in)").buttons[0].label,
            "Sign in");
}

}  // namespace
}  // namespace vextrel::desktop
