// The tray's menu and notices as plain data: every item with its label, its enabled, checked and visible
// states and its place, computed from the application's state each time the menu is shown.
// The front-ends (Qt on Linux and macOS, the shell's notification area on Windows) only draw
// it and hand a chosen item's action back to the application. No toolkit here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vextrel_desktop/message.h"

namespace vextrel::desktop {

// What choosing an item does. The application carries out every action but Quit, which ends
// the front-end's event loop.
enum class TrayAction {
  none,             // the status line: only shown
  clip_that,        // also the default item (a left click on the icon)
  sign_in,          // "Sign in…", or back to the sign-in page while a sign-in runs
  show_code,        // the browser again at the code's link
  open_clips,       // the formatted clips folder in the file manager
  change_hotkey,    // the hotkey dialog
  set_seconds,      // one clip length; the item's `value` holds the seconds
  toggle_autostart,
  set_meld_dir,     // the folder chooser
  set_facecam_source,  // the name of the OBS source that shows the camera
  sign_out,
  open_addons,      // the web page of the add-ons
  quit,
};

struct TrayItem {
  enum class Kind { action, separator, submenu };
  Kind kind = Kind::action;
  std::string label;  // plain text; a front-end escapes its own mnemonic marks
  TrayAction action = TrayAction::none;
  int value = 0;  // set_seconds: the clip length
  bool enabled = true;
  bool visible = true;
  bool checkable = false;  // a check box, or with `radio` one of a group of which one is on
  bool radio = false;
  bool checked = false;
  bool is_default = false;  // drawn in bold; what a left click on the icon does
  std::vector<TrayItem> items;  // a submenu's items
};

// The state the menu shows.
struct TrayState {
  std::string status;                // the supervisor's status line
  std::string hotkey;                // the hotkey's label, e.g. "Ctrl+Shift+C"
  bool linked = false;               // this computer is signed in
  bool signing_in = false;           // a sign-in runs (its linker is active)
  std::optional<std::string> code;   // the code the sign-in shows, while it runs
  std::optional<int> seconds;        // the clip length setting, when it is a whole number
  bool autostart = false;
  std::string version;               // the application's version
};

// The whole menu, top to bottom. The set of items and their order never change; only their
// labels and states do, so a front-end may build its widgets once and update them.
std::vector<TrayItem> tray_menu(const TrayState& state);

// The tooltip of the icon: "Vextrel: {status}".
std::string tray_tooltip(const std::string& status);

// The 64x64 tray image: a near-black rounded tile with a red dot, as rows of RGBA bytes (top
// row first, 4 bytes per pixel, not premultiplied).
inline constexpr int ICON_SIZE = 64;
std::vector<unsigned char> tray_icon_rgba();

// What a notification offers besides its text, where the notification service shows buttons.
enum class NoticeAction {
  open_clip,       // plays the clip
  show_in_folder,  // the folder that holds the clip, in the file manager
  sign_in,
};

struct NoticeButton {
  std::string key;    // the action's name on the notification service
  std::string label;  // the button's text
  NoticeAction action;
};

struct Notice {
  std::string text;
  std::string clip;  // the clip the notice is about, for open_clip and show_in_folder
  std::vector<NoticeButton> buttons;
  std::optional<NoticeAction> on_click;  // a click on the notification itself
};

// The notice for a message of the application: the Short's notice (a ClipNotice with a
// path) gets "Open", "Show in folder" and a click that opens the clip; the request to sign
// in first gets "Sign in". Every other message is text only.
Notice notice_for(const EngineMessage& message);

}  // namespace vextrel::desktop
