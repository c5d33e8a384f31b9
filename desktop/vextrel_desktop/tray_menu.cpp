/*
 * Builds the tray's menu, tooltip, icon pixels and notices purely from the values passed in; no
 * state is kept between calls. tray_menu appends a fixed sequence of items and expresses the
 * application's state through their labels and flags. notice_for chooses buttons by the message's
 * clip or, failing that, by its text.
 */
#include "vextrel_desktop/tray_menu.h"

#include "vextrel_desktop/engine.h"
#include "vextrel_desktop/settings.h"

namespace vextrel::desktop {
namespace {

TrayItem item(std::string label, TrayAction action) {
  TrayItem i;
  i.label = std::move(label);
  i.action = action;
  return i;
}

TrayItem submenu(std::string label, std::vector<TrayItem> items) {
  TrayItem i;
  i.kind = TrayItem::Kind::submenu;
  i.label = std::move(label);
  i.items = std::move(items);
  return i;
}

}  // namespace

std::vector<TrayItem> tray_menu(const TrayState& state) {
  std::vector<TrayItem> menu;

  TrayItem clip = item("Clip that  (" + state.hotkey + ")", TrayAction::clip_that);
  clip.is_default = true;
  menu.push_back(clip);

  TrayItem status = item(state.status, TrayAction::none);
  status.enabled = false;
  menu.push_back(status);

  // `linked` is tested first, so "Signed in" wins even while `signing_in` is still set. The action
  // stays the same in all three cases; only a linked computer has the item disabled.
  TrayItem sign_in = item(state.linked       ? "Signed in"
                          : state.signing_in ? "Open sign-in page"
                                             : "Sign in…",
                          TrayAction::sign_in);
  sign_in.enabled = !state.linked;
  menu.push_back(sign_in);

  // Added even when there is no code, hidden and with an empty label, so that the number and order
  // of items stay fixed.
  TrayItem code = item(state.code ? "Your code: " + *state.code : "", TrayAction::show_code);
  code.visible = state.code && !state.linked;
  menu.push_back(code);

  menu.push_back(item("Open clips folder", TrayAction::open_clips));
  TrayItem separator;
  separator.kind = TrayItem::Kind::separator;
  menu.push_back(separator);

  std::vector<TrayItem> lengths;
  for (int n : CLIP_LENGTHS) {
    TrayItem length = item(std::to_string(n) + " s", TrayAction::set_seconds);
    length.value = n;
    length.checkable = length.radio = true;
    // An empty `seconds` equals no number, so no length is checked then, nor when the setting is a
    // length the menu does not offer.
    length.checked = state.seconds == n;
    lengths.push_back(length);
  }
  TrayItem autostart = item("Start with computer", TrayAction::toggle_autostart);
  autostart.checkable = true;
  autostart.checked = state.autostart;
  TrayItem sign_out = item("Sign out", TrayAction::sign_out);
  sign_out.enabled = state.linked;
  menu.push_back(submenu("Settings", {item("Hotkey: " + state.hotkey + "…",
                                           TrayAction::change_hotkey),
                                      submenu("Clip length", std::move(lengths)), autostart,
                                      item("Meld clip folder…", TrayAction::set_meld_dir),
                                      item("OBS facecam source…", TrayAction::set_facecam_source),
                                      sign_out}));

  menu.push_back(item("Vextrel Desktop " + state.version, TrayAction::open_addons));
  menu.push_back(item("Quit", TrayAction::quit));
  return menu;
}

std::string tray_tooltip(const std::string& status) {
  return "Vextrel: " + status;
}

std::vector<unsigned char> tray_icon_rgba() {
  // Boxes are given by their first and last pixel, both included: the tile covers pixels 2 to
  // 62 (corner circles of radius 14 centred 14 pixels in), the dot pixels 18 to 46 around
  // pixel 32. Every pixel takes one of the three colours, with no smoothing.
  struct Rgba {
    unsigned char r, g, b, a;
  };
  const Rgba clear{0, 0, 0, 0}, tile{17, 17, 20, 255}, dot{229, 57, 53, 255};
  auto within = [](int x, int y, int cx, int cy, int r) {
    // Comparing squares keeps the test in whole numbers, with no square root.
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
  std::vector<unsigned char> pixels;
  pixels.reserve(ICON_SIZE * ICON_SIZE * 4);
  for (int y = 0; y < ICON_SIZE; ++y)
    for (int x = 0; x < ICON_SIZE; ++x) {
      Rgba colour = clear;
      if (x >= 2 && x <= 62 && y >= 2 && y <= 62) {
        // Between 16 and 48 the centre takes the pixel's own coordinate, so only the corners are
        // rounded. Pixel (2,2) is measured from (16,16): 196 + 196 is more than 14 squared, 196,
        // so it stays clear. Pixel (2,30) is measured from (16,30) and, at exactly 196, belongs to
        // the tile.
        const int cx = x < 16 ? 16 : x > 48 ? 48 : x;  // nearest corner-circle centre
        const int cy = y < 16 ? 16 : y > 48 ? 48 : y;
        if (within(x, y, cx, cy, 14)) colour = tile;
      }
      // Comes after the tile so that the dot is painted over it.
      if (within(x, y, 32, 32, 14)) colour = dot;
      pixels.insert(pixels.end(), {colour.r, colour.g, colour.b, colour.a});
    }
  return pixels;
}

Notice notice_for(const EngineMessage& message) {
  // The values follow the order of Notice's fields: text, clip, buttons, on_click.
  Notice notice{message.text, {}, {}, std::nullopt};
  // A ready Short without a path has nothing to open, so it gets no clip buttons.
  if (message.clip && message.clip->kind == ClipNoticeKind::short_ready &&
      !message.clip->path.empty()) {
    notice.clip = message.clip->path;
    notice.buttons = {{"open", "Open", NoticeAction::open_clip},
                      {"show-in-folder", "Show in folder", NoticeAction::show_in_folder}};
    notice.on_click = NoticeAction::open_clip;
  } else if (message.text == SIGN_IN_FIRST) {
    // The request is recognised by its exact text, so a message worded differently gets no button.
    notice.buttons = {{"sign-in", "Sign in", NoticeAction::sign_in}};
  }
  return notice;
}

}  // namespace vextrel::desktop
