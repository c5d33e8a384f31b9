// The plugin's user interface on Windows: a native Win32 window, owned by OBS's main window
// (obs_frontend_get_main_window_handle), made and changed only on OBS's UI thread. Work from
// other threads reaches that thread through obs_queue_task(OBS_TASK_UI), which OBS's frontend
// runs in its Qt event loop. The window is an ordinary top-level window with child controls;
// OBS's message loop dispatches its messages.
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <obs-frontend-api.h>
#include <obs.h>

#include "dialog.h"
#include "vextrel_platform/opener.h"
#include "vextrel_platform/utf16_win32.h"

// Runs the dialog as a plain window with child controls. show_dialog creates the window,
// make_controls fills it, update_view copies the controller's state and settings into the
// controls, and layout() then places them and fits the height. Input comes back through
// window_proc to on_command, which calls the controller or save_choices. g_window holds the
// handle, null while the window is closed, and the values behind the list entries. Posted work is
// queued only between ui::start and ui::stop, and each task checks again before it runs.
extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module's own handle

namespace vextrel::obs {

namespace {

using utf16::narrow;
using utf16::widen;

constexpr const wchar_t* WINDOW_CLASS = L"VextrelObsDialog";
constexpr int WIDTH = 540;
constexpr int MARGIN = 12;
constexpr int ROW = 24;          // a button's or a choice box's height
constexpr int GAP = 6;           // between the rows of one group
constexpr int LABEL_WIDTH = 104;
constexpr int RECENT_ROWS = 10;  // the ten newest clips

// The numbers are the child windows' ids, by which item() finds them and WM_COMMAND reports them.
// They run from 100 to 119, and the fields from LENGTH to FACECAM have labels from 207 to 213, so
// the two ranges do not meet.
enum Control : int {
  ACCOUNT = 100,
  LIMITS,
  LINK_INFO,
  LINK,
  CANCEL_LINK,
  UNLINK,
  REFRESH,
  LENGTH,
  LAYOUT,
  STYLE,
  FONT,
  FOLDER,
  BROWSE,
  FACECAM,
  LAST_CLIP,
  FORMATTED_FOLDER,
  RECENT,
  OPEN,
  OPEN_FOLDER,
  MESSAGE,
};
// The labels of the fields have the fields' numbers plus this.
constexpr int LABEL_OFFSET = 100;

// make_controls and layout() both walk this table, so its order is the order on screen. An entry
// other than FOLDER and FACECAM gets a choice box without further code there, but its items,
// saving and notifications need handling elsewhere.
constexpr std::pair<int, const wchar_t*> FIELDS[] = {{LENGTH, L"Clip length"},
                                                     {LAYOUT, L"Layout"},
                                                     {STYLE, L"Style"},
                                                     {FONT, L"Font"},
                                                     {FOLDER, L"Library folder"},
                                                     {FACECAM, L"Facecam source"}};

// The controller is borrowed, not owned. Closing the window clears only hwnd; the pointer and the
// vectors stay until the window is opened again or stop() resets everything.
struct Window {
  HWND hwnd = nullptr;
  Controller* controller = nullptr;
  // Set while update_view writes to the controls; save_choices and the focus handlers in
  // on_command do nothing meanwhile.
  bool updating = false;
  // The values behind the choice boxes' items (empty: the account's own choice), and the
  // paths behind the list of clips.
  std::vector<std::string> layouts, styles, fonts, recent;
};

Window g_window;            // UI thread only
std::string g_message;      // the newest message for the user; UI thread only
std::mutex g_post_mutex;    // g_running's changes against posts
// Atomic because run_task reads it without taking g_post_mutex.
std::atomic<bool> g_running{false};
bool g_class_registered = false;

// The address of the linker's __ImageBase is the load address of this library, which serves as its
// instance handle. GetModuleHandleW(nullptr) would give that of the OBS executable instead.
HINSTANCE module_instance() {
  return reinterpret_cast<HINSTANCE>(&__ImageBase);
}

// Gives null when the window is closed or the control has not been made.
HWND item(int id) {
  return GetDlgItem(g_window.hwnd, id);
}

void set_text(int id, const std::string& text) {
  SetWindowTextW(item(id), widen(text).c_str());
}

std::string text_of(int id) {
  HWND control = item(id);
  // One character more than the length, because GetWindowTextW counts the closing null in the size
  // it is given but not in its result: "abc" needs a buffer of 4, returns 3, and the string is cut
  // back to 3.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(),
                                                      static_cast<int>(text.size()))));
  return narrow(text);
}

void show(int id, bool visible) {
  ShowWindow(item(id), visible ? SW_SHOW : SW_HIDE);
}

// g_window.hwnd must be set already, as it is the parent. For a child window the menu argument
// carries the control's id.
HWND add(const wchar_t* kind, const wchar_t* text, DWORD style, int id, int x, int y, int w,
         int h) {
  // Compared through a string view, so that the characters count and not the pointers.
  HWND control = CreateWindowExW(kind == std::wstring_view(L"EDIT") ? WS_EX_CLIENTEDGE : 0, kind,
                                 text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, g_window.hwnd,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 module_instance(), nullptr);
  // A new control draws in the old system font until it is given another. The stock font belongs
  // to Windows and is not deleted.
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
               TRUE);
  return control;
}

// Gives -1 (CB_ERR) when nothing is selected, so callers check the range before using it as an
// index.
int combo_index(int id) {
  return static_cast<int>(SendMessageW(item(id), CB_GETCURSEL, 0, 0));
}

// Makes the window's controls; layout() places them.
void make_controls() {
  for (auto [id, style] : {std::pair{ACCOUNT, SS_LEFT}, {LIMITS, SS_LEFT}, {LINK_INFO, SS_LEFT}})
    add(L"STATIC", L"", style, id, 0, 0, 0, 0);
  add(L"BUTTON", L"Link this computer", BS_PUSHBUTTON | WS_TABSTOP, LINK, 0, 0, 0, 0);
  add(L"BUTTON", L"Cancel", BS_PUSHBUTTON | WS_TABSTOP, CANCEL_LINK, 0, 0, 0, 0);
  add(L"BUTTON", L"Unlink", BS_PUSHBUTTON | WS_TABSTOP, UNLINK, 0, 0, 0, 0);
  add(L"BUTTON", L"Refresh", BS_PUSHBUTTON | WS_TABSTOP, REFRESH, 0, 0, 0, 0);
  for (auto [id, label] : FIELDS) {
    add(L"STATIC", label, SS_LEFT, id + LABEL_OFFSET, 0, 0, 0, 0);
    if (id != FOLDER && id != FACECAM)
      add(L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, id, 0, 0, 0, 0);
  }
  // Filled once, in the order of CLIP_LENGTHS and without a sorting style, so an item's index is
  // also its index in that array. update_view and save_choices rely on this. The temporary string
  // lives until SendMessageW returns, by which time the box has its own copy.
  for (int seconds : CLIP_LENGTHS)
    SendMessageW(item(LENGTH), CB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>((std::to_wstring(seconds) + L" s").c_str()));
  add(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, FOLDER, 0, 0, 0, 0);
  add(L"BUTTON", L"Choose\u2026", BS_PUSHBUTTON | WS_TABSTOP, BROWSE, 0, 0, 0, 0);
  // TRUE keeps the hint visible while the empty field has the focus.
  SendMessageW(item(FOLDER), EM_SETCUEBANNER, TRUE,
               reinterpret_cast<LPARAM>(L"Videos folder (default)"));
  // The name of the OBS source that shows the user's camera.
  add(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, FACECAM, 0, 0, 0, 0);
  SendMessageW(item(FACECAM), EM_SETCUEBANNER, TRUE,
               reinterpret_cast<LPARAM>(L"The webcam in the scene (default)"));
  add(L"STATIC", L"", SS_LEFT, LAST_CLIP, 0, 0, 0, 0);
  // A path too long for its single line is shortened with an ellipsis; layout() accordingly
  // measures this text without wrapping.
  add(L"STATIC", L"", SS_LEFT | SS_PATHELLIPSIS, FORMATTED_FOLDER, 0, 0, 0, 0);
  // LBS_NOTIFY is what makes the list report double clicks, and LBS_NOINTEGRALHEIGHT keeps the
  // exact height layout() gives it. Without a sorting style the rows stay in step with
  // g_window.recent.
  add(L"LISTBOX", L"", LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER | WS_TABSTOP,
      RECENT, 0, 0, 0, 0);
  add(L"BUTTON", L"Open", BS_PUSHBUTTON | WS_TABSTOP, OPEN, 0, 0, 0, 0);
  add(L"BUTTON", L"Open folder", BS_PUSHBUTTON | WS_TABSTOP, OPEN_FOLDER, 0, 0, 0, 0);
  add(L"STATIC", L"", SS_LEFT, MESSAGE, 0, 0, 0, 0);
}

// Reads the control's own style bit. IsWindowVisible would also be false while the parent is
// hidden, and show_dialog lays out the controls before it shows the window, so every button would
// be skipped.
bool shown(int id) {
  return (GetWindowLongW(item(id), GWL_STYLE) & WS_VISIBLE) != 0;
}

// The height that `id`'s text needs at `width` (one line when `wrap` is false), in its font.
int text_height(int id, int width, bool wrap) {
  HWND control = item(id);
  const std::wstring text = widen(text_of(id));
  HDC dc = GetDC(control);
  HGDIOBJ font = reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0));
  // A fresh device context does not carry the control's font, so it is selected for the
  // measurement; the old one must go back before the context is released.
  HGDIOBJ old = SelectObject(dc, font ? font : GetStockObject(DEFAULT_GUI_FONT));
  RECT r{0, 0, width, 0};
  // DT_CALCRECT draws nothing and only extends the rectangle down to the height needed. Empty or
  // unwrapped text is measured as "Ag", which gives the height of one line; layout() uses this to
  // size the list from the folder label even when that label is empty.
  DrawTextW(dc, text.empty() || !wrap ? L"Ag" : text.c_str(), -1, &r,
            DT_CALCRECT | DT_NOPREFIX | (wrap ? DT_WORDBREAK | DT_EDITCONTROL : DT_SINGLELINE));
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return r.bottom - r.top;
}

// Places the controls from the top down as tall as their texts are, leaving out the texts
// that are empty and the buttons that are hidden, and fits the window's height to them.
void layout() {
  const int inner = WIDTH - 2 * MARGIN;
  int y = MARGIN;
  auto place = [](int id, int x, int top, int w, int h) {
    // Moved without repainting; RedrawWindow at the end draws everything once.
    MoveWindow(item(id), x, top, w, h, FALSE);
  };
  // Also sets the visibility, so an empty text takes no space and y stays where it was. A used row
  // leaves y one GAP below its text.
  auto text_row = [&](int id, bool wrap = true) {
    const bool used = !text_of(id).empty();
    show(id, used);
    if (!used) return;
    const int h = text_height(id, inner, wrap);
    place(id, MARGIN, y, inner, h);
    y += h + GAP;
  };
  text_row(ACCOUNT);
  text_row(LIMITS);
  text_row(LINK_INFO);
  y += GAP;
  int x = MARGIN;
  // Visible buttons close up to the left. With Cancel hidden, Link starts at 12 and Unlink at 12 +
  // 140 + 6 = 158; with Cancel shown, Cancel takes 158 and Unlink moves to 244. update_view must
  // therefore set Cancel's visibility before it calls layout().
  for (auto [id, w] : {std::pair{LINK, 140}, {CANCEL_LINK, 80}, {UNLINK, 80}}) {
    if (!shown(id)) continue;
    place(id, x, y, w, ROW);
    x += w + GAP;
  }
  place(REFRESH, WIDTH - MARGIN - 80, y, 80, ROW);
  y += ROW + MARGIN;

  const int field_x = MARGIN + LABEL_WIDTH + GAP;
  // inner is 540 - 24 = 516, so the fields start at 12 + 104 + 6 = 122, are 516 - 104 - 6 = 406
  // wide and end at 528, one margin from the right edge. The folder field gives up 86 of that for
  // the button and its gap.
  const int field_w = inner - LABEL_WIDTH - GAP;
  for (auto [id, label] : FIELDS) {
    // Four pixels lower than the field, so that the label's text sits about level with the text in
    // the box.
    place(id + LABEL_OFFSET, MARGIN, y + 4, LABEL_WIDTH, ROW - 4);
    if (id == FOLDER) {
      place(FOLDER, field_x, y, field_w - 80 - GAP, ROW);
      place(BROWSE, WIDTH - MARGIN - 80, y, 80, ROW);
    } else if (id == FACECAM) {
      place(FACECAM, field_x, y, field_w, ROW);
    } else {
      place(id, field_x, y, field_w, 8 * ROW);  // the height of the open list
    }
    y += ROW + GAP;
  }
  // The last field left a GAP below it; this widens it to a MARGIN before the next group.
  y += MARGIN - GAP;

  text_row(LAST_CLIP);
  text_row(FORMATTED_FOLDER, false);
  place(RECENT, MARGIN, y, inner, RECENT_ROWS * text_height(FORMATTED_FOLDER, inner, false) + 4);
  y += RECENT_ROWS * text_height(FORMATTED_FOLDER, inner, false) + 4 + GAP;
  place(OPEN, MARGIN, y, 80, ROW);
  place(OPEN_FOLDER, MARGIN + 80 + GAP, y, 100, ROW);
  y += ROW + MARGIN;
  text_row(MESSAGE);
  // Whatever came last left its own space below: GAP after a message, MARGIN after the buttons.
  // That space is taken off and one MARGIN put in its place, so the bottom edge is the same in
  // both cases.
  const int height = y - (shown(MESSAGE) ? GAP : MARGIN) + MARGIN;

  // Width and height so far are those of the inside of the window; AdjustWindowRectEx adds the
  // title bar and frame. The position is left as it is, so a window the user has moved stays there
  // while its height changes.
  RECT frame{0, 0, WIDTH, height};
  AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongW(g_window.hwnd, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongW(g_window.hwnd, GWL_EXSTYLE)));
  SetWindowPos(g_window.hwnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RedrawWindow(g_window.hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// values is filled in step with the box, one value per item, because the labels may differ from
// what is saved. With names "split" and "full" and chosen "neon", values becomes "", "split",
// "full", "neon" and index 3 is selected; an empty chosen selects index 0.
void fill_choices(int id, std::vector<std::string>& values, const std::vector<std::string>& names,
                  const std::string& account_choice, const std::string& chosen) {
  HWND box = item(id);
  SendMessageW(box, CB_RESETCONTENT, 0, 0);
  values.clear();
  auto add_item = [&](const std::string& label, const std::string& value) {
    SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(label).c_str()));
    values.push_back(value);
  };
  add_item(account_choice.empty() ? "Account default"
                                  : "Account default (" + account_choice + ")",
           "");
  for (const auto& name : names) add_item(name, name);
  // A choice the list does not hold (yet) is kept.
  if (std::find(values.begin(), values.end(), chosen) == values.end()) add_item(chosen, chosen);
  // Searched again because adding an item may have moved the vector's storage. The value is
  // certain to be there by now.
  auto at = std::find(values.begin(), values.end(), chosen);
  SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(at - values.begin()), 0);
}

std::string when_text(std::int64_t mtime) {
  // Seconds since 1970 to a FILETIME (100 ns since 1601), then to local time.
  const ULONGLONG ticks = static_cast<ULONGLONG>(mtime + 11644473600LL) * 10000000ULL;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  FILETIME local{};
  SYSTEMTIME t{};
  // A time that Windows cannot convert gives an empty text, and the row then shows just the spaces
  // and the name.
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) return "";
  wchar_t text[32];
  std::swprintf(text, 32, L"%04u-%02u-%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute);
  return narrow(text);
}

// Does nothing while the window is closed, so update_dialog may be called at any time on the UI
// thread. The texts and visibilities must all be set before layout(), which measures them.
void update_view() {
  if (!g_window.hwnd || !g_window.controller) return;
  Controller& controller = *g_window.controller;
  g_window.updating = true;
  PanelState state = controller.state();
  PluginSettings settings = controller.settings();
  set_text(ACCOUNT, account_text(state));
  set_text(LIMITS, state.limits);
  show(LIMITS, !state.limits.empty());
  const bool have_program = state.account != Account::no_program;
  const bool linked = state.account == Account::linked || state.account == Account::offline;
  EnableWindow(item(LINK), have_program && !state.linking && !linked);
  show(CANCEL_LINK, state.linking);
  EnableWindow(item(UNLINK), have_program && linked);

  // The last case that applies wins, so an error replaces the code. Static controls need "\r\n" or
  // "\n" for a line break and show the text as it is, without markup.
  std::string info;
  if (state.linking && state.link_code.empty()) info = "Asking the clip service for a code\u2026";
  if (!state.link_code.empty())
    info = "Your code: " + state.link_code +
           "\r\nYour browser opened the page where you approve it. If it did not, open " +
           state.link_url + ".";
  if (!state.link_error.empty()) info = "Linking failed: " + state.link_error;
  set_text(LINK_INFO, info);
  show(LINK_INFO, !info.empty());

  // The index in CLIP_LENGTHS is the index in the box; a length that is not offered selects the
  // first one.
  const auto length = std::find(CLIP_LENGTHS.begin(), CLIP_LENGTHS.end(), settings.seconds);
  SendMessageW(item(LENGTH), CB_SETCURSEL,
               static_cast<WPARAM>(length == CLIP_LENGTHS.end() ? 0 : length - CLIP_LENGTHS.begin()),
               0);
  fill_choices(LAYOUT, g_window.layouts, state.layouts, state.account_layout, settings.layout);
  fill_choices(STYLE, g_window.styles, state.styles, state.account_style, settings.style);
  fill_choices(FONT, g_window.fonts, state.fonts, state.account_font, settings.font);
  // The field being edited keeps its text, so an update from the controller does not overwrite
  // what the user is typing.
  if (GetFocus() != item(FOLDER)) set_text(FOLDER, settings.save_dir);
  if (GetFocus() != item(FACECAM)) set_text(FACECAM, settings.facecam_source);

  set_text(FORMATTED_FOLDER, state.recent_folder.empty() ? "" : "In " + state.recent_folder);
  HWND list = item(RECENT);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  g_window.recent.clear();
  for (const auto& clip : state.recent) {
    const std::string line = when_text(clip.mtime) + "  " + clip.name;
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(line).c_str()));
    // Pushed in the same order as the rows, since open_selected uses the selected row as an index
    // into this vector.
    g_window.recent.push_back(clip.path);
  }
  set_text(LAST_CLIP, state.last_clip.empty() ? "" : "Last clip: " + state.last_clip);
  // The message is kept apart from the controller's state, so one that came while the window was
  // closed appears when it opens.
  set_text(MESSAGE, g_message);
  layout();
  g_window.updating = false;
}

// An index outside the values, such as -1 for no selection, gives an empty text, which stands for
// the account's own choice.
std::string chosen(int id, const std::vector<std::string>& values) {
  const int at = combo_index(id);
  return at >= 0 && static_cast<std::size_t>(at) < values.size() ? values[at] : "";
}

// Starts from the current settings, so the clip length stays as it was when the box has no
// selection. Both text fields are read as well, whichever control caused the save.
void save_choices() {
  if (g_window.updating || !g_window.controller) return;
  Controller& controller = *g_window.controller;
  PluginSettings settings = controller.settings();
  const int length = combo_index(LENGTH);
  if (length >= 0 && static_cast<std::size_t>(length) < CLIP_LENGTHS.size())
    settings.seconds = CLIP_LENGTHS[length];
  settings.layout = chosen(LAYOUT, g_window.layouts);
  settings.style = chosen(STYLE, g_window.styles);
  settings.font = chosen(FONT, g_window.fonts);
  settings.save_dir = trimmed_setting(text_of(FOLDER));
  settings.facecam_source = trimmed_setting(text_of(FACECAM));
  controller.set_settings(settings);
}

void choose_folder() {
  BROWSEINFOW info{};
  info.hwndOwner = g_window.hwnd;
  info.lpszTitle = L"Library folder";
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  PIDLIST_ABSOLUTE chosen_folder = SHBrowseForFolderW(&info);
  if (!chosen_folder) return;
  // Large enough for a long path; SHGetPathFromIDListEx takes the size of the buffer in
  // characters.
  std::wstring path(32768, L'\0');
  const bool ok = SHGetPathFromIDListEx(chosen_folder, path.data(),
                                        static_cast<DWORD>(path.size()), GPFIDL_DEFAULT);
  // The caller owns the returned id list, so it is freed before the check, on success and on
  // failure alike.
  CoTaskMemFree(chosen_folder);
  if (!ok) return;
  path.resize(std::wcslen(path.c_str()));
  // Setting the text from code causes no EN_KILLFOCUS, so the saving and refreshing are done here.
  // The text must be in the field first, because save_choices reads it from there.
  SetWindowTextW(item(FOLDER), path.c_str());
  save_choices();
  g_window.controller->refresh_recent();
}

void open_selected() {
  const int at = static_cast<int>(SendMessageW(item(RECENT), LB_GETCURSEL, 0, 0));
  if (at >= 0 && static_cast<std::size_t>(at) < g_window.recent.size())
    open_path(g_window.recent[at]);
}

// One control sends several kinds of notification through WM_COMMAND, so each case also checks the
// code; without that, opening a choice box or entering a field would count as a change.
void on_command(int id, int code) {
  Controller* controller = g_window.controller;
  if (!controller) return;
  switch (id) {
    case LINK:
      if (code == BN_CLICKED) controller->link();
      break;
    case CANCEL_LINK:
      if (code == BN_CLICKED) controller->cancel_link();
      break;
    case UNLINK:
      if (code == BN_CLICKED) controller->unlink();
      break;
    case REFRESH:
      if (code == BN_CLICKED) controller->refresh();
      break;
    case LENGTH:
    case LAYOUT:
    case STYLE:
    case FONT:
      if (code == CBN_SELCHANGE) save_choices();
      break;
    case FOLDER:
      // Typed text is saved when the field loses the focus, not on each key. The updating check
      // stands here too because refresh_recent would otherwise run although save_choices had
      // returned early.
      if (code == EN_KILLFOCUS && !g_window.updating) {
        save_choices();
        controller->refresh_recent();
      }
      break;
    case BROWSE:
      if (code == BN_CLICKED) choose_folder();
      break;
    case FACECAM:
      if (code == EN_KILLFOCUS && !g_window.updating) save_choices();
      break;
    case RECENT:
      if (code == LBN_DBLCLK) open_selected();
      break;
    case OPEN:
      if (code == BN_CLICKED) open_selected();
      break;
    case OPEN_FOLDER:
      if (code == BN_CLICKED) {
        auto state = controller->state();
        if (!state.recent_folder.empty()) open_path(state.recent_folder);
      }
      break;
    default:
      break;
  }
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      // The low word holds the control's id and the high word its notification code.
      on_command(LOWORD(wparam), HIWORD(wparam));
      return 0;
    case WM_CTLCOLORSTATIC:
      // Labels on the window's own background.
      SetBkMode(reinterpret_cast<HDC>(wparam), TRANSPARENT);
      // The brush belongs to the system and must not be deleted. The transparent mode above lets
      // it show behind the letters.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_CLOSE:
      // Closing destroys the window instead of hiding it, so the next show_dialog builds it anew.
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      // Runs also when OBS's main window is destroyed and takes this owned window along, so no
      // dead handle is left behind. PostQuitMessage has no place here: the message loop is OBS's,
      // and it would end that loop.
      if (g_window.hwnd == hwnd) g_window.hwnd = nullptr;
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// Registered once and kept while windows come and go. After a failure the flag stays false, so the
// next show_dialog tries again.
bool register_class() {
  if (g_class_registered) return true;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = module_instance();
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  window_class.lpszClassName = WINDOW_CLASS;
  g_class_registered = RegisterClassExW(&window_class) != 0;
  return g_class_registered;
}

void run_task(void* param) {
  // Takes over the function that post() allocated, so it is freed even when it is not run. The
  // second check matters because stop() may have come between queueing and running. No lock is
  // held during the work, which may therefore call post() itself.
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(param));
  if (g_running.load()) (*work)();
}

}  // namespace

namespace ui {

void start() {
  std::lock_guard lock(g_post_mutex);
  g_running.store(true);
}

void post(std::function<void()> work) {
  std::lock_guard lock(g_post_mutex);
  if (!g_running.load()) return;
  // The last argument asks not to wait, so the posting thread goes on at once. Checking and
  // queueing under one lock means that nothing is queued after stop() has cleared the flag.
  obs_queue_task(OBS_TASK_UI, run_task, new std::function<void()>(std::move(work)), false);
}

void show_message(const std::string& text) {
  g_message = text;
  if (!g_window.hwnd) return;
  set_text(MESSAGE, text);
  // A message may appear, vanish or take more lines, which changes the window's height.
  layout();
}

void show_dialog(Controller& controller) {
  // Set before the window is made, because update_view returns early without a controller.
  g_window.controller = &controller;
  if (!g_window.hwnd) {
    if (!register_class()) return;
    // There is no sizing border and no maximize button, as layout() works with a fixed width and
    // sets the height itself.
    constexpr DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX |
                            WS_CLIPCHILDREN;
    constexpr DWORD ex_style = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
    auto* owner = static_cast<HWND>(obs_frontend_get_main_window_handle());
    // The handle must be stored before make_controls, whose controls need it as their parent. The
    // height of 600 is provisional; layout() replaces it before the window is shown.
    g_window.hwnd = CreateWindowExW(ex_style, WINDOW_CLASS, L"Vextrel", style, CW_USEDEFAULT,
                                    CW_USEDEFAULT, WIDTH, 600, owner, nullptr, module_instance(),
                                    nullptr);
    if (!g_window.hwnd) return;
    make_controls();
    update_view();  // and layout()
  }
  // Read before ShowWindow, so that only a newly opened window asks for fresh data and bringing an
  // open one to the front does not.
  const bool was_visible = IsWindowVisible(g_window.hwnd);
  ShowWindow(g_window.hwnd, SW_SHOWNORMAL);
  SetForegroundWindow(g_window.hwnd);
  if (!was_visible) controller.refresh();
}

void update_dialog() {
  update_view();
}

// The order matters. The flag falls first, so no further work is queued and tasks already waiting
// do nothing. The window goes before its class, because a class with a living window cannot be
// unregistered. The class has to go as well: Windows keeps it when a library is unloaded, and it
// would point to a window procedure that is gone.
void stop() {
  {
    std::lock_guard lock(g_post_mutex);
    g_running.store(false);
  }
  if (g_window.hwnd) DestroyWindow(g_window.hwnd);
  g_window = Window{};
  if (g_class_registered) UnregisterClassW(WINDOW_CLASS, module_instance());
  g_class_registered = false;
}

}  // namespace ui

}  // namespace vextrel::obs
