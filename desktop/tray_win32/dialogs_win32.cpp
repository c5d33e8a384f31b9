// The dialogs on Windows, on the tray's GUI thread: a small window of text fields built in
// code (one field for ask_text), and the shell's folder chooser.
#include "tray_win32/win32_support.h"

#include <shlobj.h>
#include <shobjidl.h>

#include <optional>
#include <vector>

#include "vextrel_desktop/app.h"

namespace vextrel::desktop {
namespace {

// Builds a text form straight from Win32 windows and runs it modally, with the shell's chooser for
// folders. The public functions at the end hand the work to the GUI thread and wait;
// ask_texts_here creates the window, then pumps messages until ask_proc, called from that pump,
// marks the shared Ask as done. Cancelling, closing the window or failing to create it gives
// nullopt, while OK gives one text per field in field order. ask_text is the same form with a
// single field.
const wchar_t* const ASK_CLASS = L"VextrelAskText";
// Sizes in pixels of the client area and the controls in it.
constexpr int PAD = 12, WIDTH = 380, LABEL_H = 36, EDIT_H = 24, BUTTON_W = 88, BUTTON_H = 28;

// The state shared by ask_texts_here, which owns it on its stack, and ask_proc, which reaches it
// through the window's user data. It has to outlive the window. done ends the message loop; answer
// is set only by OK, so done without an answer means cancelled.
struct Ask {
  std::vector<HWND> edits;
  std::optional<std::vector<std::wstring>> answer;
  bool done = false;
};

LRESULT CALLBACK ask_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null for the messages sent while CreateWindowExW is still running, because the pointer is
  // stored only afterwards; hence the checks on ask below.
  auto* ask = reinterpret_cast<Ask*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_COMMAND:
      if (ask && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
        if (LOWORD(wparam) == IDOK) {
          std::vector<std::wstring> texts;
          for (HWND edit : ask->edits) {
            // One extra character makes room for the terminator that GetWindowTextW writes;
            // resizing to the returned count drops it again. For "abc" the buffer is 4 long and
            // the text ends up 3.
            std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(edit)) + 1, L'\0');
            text.resize(static_cast<size_t>(
                ::GetWindowTextW(edit, text.data(), static_cast<int>(text.size()))));
            texts.push_back(text);
          }
          ask->answer = texts;
        }
        ask->done = true;
        return 0;
      }
      break;
    case WM_CLOSE:
      if (ask) ask->done = true;
      // Returning here keeps DefWindowProcW from destroying the window; ask_texts_here does that
      // once its loop has ended.
      return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

HFONT message_font() {
  // Made once and shared by the controls of every later dialog. WM_SETFONT does not pass ownership
  // to a control, so the font must stay alive as long as any of them.
  static HFONT font = [] {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
      return ::CreateFontIndirectW(&metrics.lfMessageFont);
    return static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  }();
  return font;
}

// The fields stacked one under the other, each a label over its edit box; the first has the
// focus with its text selected.
std::optional<std::vector<std::string>> ask_texts_here(const std::string& title,
                                                       const std::vector<TextField>& fields) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // A window class can be registered only once under its name, so the result is kept for later
  // calls.
  static const bool registered = [&] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ask_proc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = ASK_CLASS;
    return ::RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return std::nullopt;

  const int rows = static_cast<int>(fields.size());
  // Rows are separated by half a PAD, with a full PAD above, below and before the buttons. One
  // field gives 12 + 60 + 0 + 12 + 28 + 12 = 124; two give 190.
  const int client_h =
      PAD + rows * (LABEL_H + EDIT_H) + (rows - 1) * (PAD / 2) + PAD + BUTTON_H + PAD;
  // Starts as the wanted client area; AdjustWindowRectEx grows it by the caption and borders, so w
  // and h are outer sizes as CreateWindowExW expects.
  RECT frame{0, 0, WIDTH, client_h};
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  const DWORD ex_style = WS_EX_DLGMODALFRAME | WS_EX_TOPMOST;
  ::AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const int w = frame.right - frame.left, h = frame.bottom - frame.top;
  const int x = (::GetSystemMetrics(SM_CXSCREEN) - w) / 2;
  const int y = (::GetSystemMetrics(SM_CYSCREEN) - h) / 2;
  HWND dialog = ::CreateWindowExW(ex_style, ASK_CLASS, widen(title).c_str(), style, x, y, w, h,
                                  tray_window(), nullptr, instance, nullptr);
  if (!dialog) return std::nullopt;
  Ask ask;
  ::SetWindowLongPtrW(dialog, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&ask));

  auto child = [&](const wchar_t* cls, const std::wstring& text, DWORD child_style, int cx,
                   int cy, int cw, int ch, int id, DWORD child_ex = 0) {
    HWND c = ::CreateWindowExW(child_ex, cls, text.c_str(), WS_CHILD | WS_VISIBLE | child_style,
                               cx, cy, cw, ch, dialog,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance,
                               nullptr);
    ::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(message_font()), TRUE);
    return c;
  };
  int row_y = PAD;
  for (int i = 0; i < rows; ++i) {
    const TextField& field = fields[static_cast<size_t>(i)];
    child(L"STATIC", widen(field.label), SS_LEFT, PAD, row_y, WIDTH - 2 * PAD, LABEL_H, -1);
    // Ids from 100 up stay clear of IDOK and IDCANCEL, the ids ask_proc acts on.
    ask.edits.push_back(child(L"EDIT", widen(field.text), WS_TABSTOP | ES_AUTOHSCROLL, PAD,
                              row_y + LABEL_H, WIDTH - 2 * PAD, EDIT_H, 100 + i,
                              WS_EX_CLIENTEDGE));
    row_y += LABEL_H + EDIT_H + PAD / 2;
  }
  // Takes back the half PAD added after the last row and puts a full one in its place: with one
  // field, 78 - 6 + 12 = 84.
  const int buttons_y = row_y - PAD / 2 + PAD;
  // OK starts at 380 - 200 + 6 = 186 and ends at 274, half a PAD before Cancel at 280.
  child(L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, WIDTH - 2 * (PAD + BUTTON_W) + PAD / 2,
        buttons_y, BUTTON_W, BUTTON_H, IDOK);
  child(L"BUTTON", L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, WIDTH - PAD - BUTTON_W, buttons_y,
        BUTTON_W, BUTTON_H, IDCANCEL);

  ::ShowWindow(dialog, SW_SHOWNORMAL);
  ::SetForegroundWindow(dialog);
  if (!ask.edits.empty()) {
    ::SetFocus(ask.edits.front());
    ::SendMessageW(ask.edits.front(), EM_SETSEL, 0, -1);
  }

  // A loop of its own until answered; the tray's other messages go on being handled in it.
  MSG msg;
  bool quit = false;
  while (!ask.done) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    // 0 means WM_QUIT was taken from the queue, -1 an error; either way the dialog ends without an
    // answer.
    if (got <= 0) {
      quit = got == 0;
      break;
    }
    // Turns Tab into a focus move, and Enter and Escape into the IDOK and IDCANCEL commands. A
    // message it has handled must not be dispatched again.
    if (!::IsDialogMessageW(dialog, &msg)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  ::DestroyWindow(dialog);
  if (quit) ::PostQuitMessage(static_cast<int>(msg.wParam));  // for the tray's own loop
  if (!ask.answer) return std::nullopt;
  std::vector<std::string> texts;
  for (const std::wstring& text : *ask.answer) texts.push_back(narrow(text));
  return texts;
}

std::optional<std::string> ask_folder_here(const std::string& title,
                                           const std::string& default_folder) {
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&dialog))))
    return std::nullopt;
  std::optional<std::string> result;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // Added to the defaults already set. Limiting the choice to file system items is what lets the
  // result be read as a path below.
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog->SetTitle(widen(title).c_str());
  if (!default_folder.empty()) {
    IShellItem* start = nullptr;
    if (SUCCEEDED(::SHCreateItemFromParsingName(widen(default_folder).c_str(), nullptr,
                                                IID_PPV_ARGS(&start)))) {
      dialog->SetFolder(start);
      start->Release();
    }
  }
  // Show blocks until the chooser closes and returns a failure code on cancel, so result then
  // stays nullopt.
  if (SUCCEEDED(dialog->Show(tray_window()))) {
    IShellItem* chosen = nullptr;
    if (SUCCEEDED(dialog->GetResult(&chosen))) {
      wchar_t* path = nullptr;
      if (SUCCEEDED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
        result = narrow(path);
        ::CoTaskMemFree(path);
      }
      chosen->Release();
    }
  }
  dialog->Release();
  return result;
}

}  // namespace

std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                    const std::string& default_text) {
  std::optional<std::vector<std::string>> result;
  on_gui_thread_blocking([&] { result = ask_texts_here(title, {{prompt, default_text}}); });
  if (!result) return std::nullopt;
  // Exactly one field was passed, so an accepted form has exactly one text.
  return result->front();
}

std::optional<std::vector<std::string>> ask_texts(const std::string& title,
                                                  const std::vector<TextField>& fields) {
  std::optional<std::vector<std::string>> result;
  on_gui_thread_blocking([&] { result = ask_texts_here(title, fields); });
  return result;
}

std::optional<std::string> ask_folder(const std::string& title, const std::string& default_folder) {
  std::optional<std::string> result;
  on_gui_thread_blocking([&] { result = ask_folder_here(title, default_folder); });
  return result;
}

}  // namespace vextrel::desktop
