// The stand-in OBS program: loads a module as OBS does (LoadLibrary, obs_module_set_pointer,
// obs_module_set_locale, obs_module_load) with a main window of its own as OBS's main window,
// and acts as OBS's UI thread: its own thread runs the queued UI tasks and dispatches window
// messages. Then it takes the steps of its command line, in order:
//   hotkey            presses the module's frontend hotkey (once down, once up)
//   buffer=N          the replay buffer's state (see stand_in_set_replay_buffer)
//   menu              clicks the module's Tools menu item, then records the window it showed
//   replay=PATH       OBS saved a replay at PATH (OBS_FRONTEND_EVENT_REPLAY_BUFFER_SAVED)
//   wait=TEXT         keeps running until the log holds TEXT (at most two minutes, or
//                     VEXTREL_OBS_HOST_WAIT seconds when that is set)
//   window=TEXT       keeps running until a control of the module's window shows TEXT (as
//                     long as wait=)
//   type=OLD=>NEW     types NEW into the text field of the module's window that shows OLD and
//                     leaves the field, as the user does
// and closes as OBS does (OBS_FRONTEND_EVENT_EXIT, obs_module_unload, FreeLibrary).
// Usage: obs_host MODULE.dll STEP...; the log is VEXTREL_OBS_HOST_LOG. Exit status 0 when the
// module loaded, 2 when it did not, 3 when a wait gave up.
#include <windows.h>

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stand_in.h"
#include "vextrel_platform/program.h"
#include "vextrel_platform/utf16_win32.h"

namespace {

using vextrel::utf16::narrow;
using vextrel::utf16::widen;

void record(const std::string& line) {
  stand_in_record(("host: " + line).c_str());
}

// One pass of the UI thread: window messages, then queued tasks.
void run_ui() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  stand_in_run_ui_tasks();
}

std::string log_text() {
  wchar_t file[4096];
  DWORD n = GetEnvironmentVariableW(L"VEXTREL_OBS_HOST_LOG", file, 4096);
  if (n == 0 || n >= 4096) return "";
  std::ifstream in(std::filesystem::path(std::wstring(file, n)), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// How long a wait= or window= step waits: VEXTREL_OBS_HOST_WAIT seconds, else two minutes.
std::chrono::seconds wait_limit() {
  wchar_t text[32];
  DWORD n = GetEnvironmentVariableW(L"VEXTREL_OBS_HOST_WAIT", text, 32);
  if (n == 0 || n >= 32) return std::chrono::minutes(2);
  const long seconds = std::wcstol(text, nullptr, 10);
  return seconds > 0 ? std::chrono::seconds(seconds) : std::chrono::minutes(2);
}

template <class F>
bool wait_until(F&& done) {
  const auto end = std::chrono::steady_clock::now() + wait_limit();
  while (std::chrono::steady_clock::now() < end) {
    run_ui();
    if (done()) return true;
    Sleep(20);
  }
  return false;
}

std::string window_text(HWND hwnd) {
  wchar_t text[1024];
  int n = GetWindowTextW(hwnd, text, 1024);
  return narrow(std::wstring_view(text, static_cast<std::size_t>(n > 0 ? n : 0)));
}

BOOL CALLBACK add_child_text(HWND child, LPARAM texts) {
  *reinterpret_cast<std::string*>(texts) += window_text(child) + "\n";
  return TRUE;
}

// The texts of the module's window's controls, one a line; "" without the window.
std::string dialog_texts() {
  std::string texts;
  if (HWND dialog = FindWindowW(L"VextrelObsDialog", nullptr))
    EnumChildWindows(dialog, add_child_text, reinterpret_cast<LPARAM>(&texts));
  return texts;
}

struct TextField {
  std::string shows;
  HWND found = nullptr;
};

BOOL CALLBACK find_text_field(HWND child, LPARAM param) {
  auto* field = reinterpret_cast<TextField*>(param);
  wchar_t kind[16];
  if (GetClassNameW(child, kind, 16) && lstrcmpiW(kind, L"Edit") == 0 &&
      window_text(child) == field->shows) {
    field->found = child;
    return FALSE;
  }
  return TRUE;
}

// Types `text` into the module's window's text field that shows `shows`, then tells the
// window the field lost the focus; false without such a field.
bool type_into(const std::string& shows, const std::string& text) {
  HWND dialog = FindWindowW(L"VextrelObsDialog", nullptr);
  if (!dialog) return false;
  TextField field{shows};
  EnumChildWindows(dialog, find_text_field, reinterpret_cast<LPARAM>(&field));
  if (!field.found) return false;
  SetWindowTextW(field.found, widen(text).c_str());
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(field.found), EN_KILLFOCUS),
               reinterpret_cast<LPARAM>(field.found));
  return true;
}

BOOL CALLBACK count_child(HWND, LPARAM count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

// The module's window over the main window: its owner, whether it shows, its controls.
void record_dialog(HWND main) {
  for (int i = 0; i < 20; ++i) run_ui();
  HWND dialog = FindWindowW(L"VextrelObsDialog", nullptr);
  if (!dialog) {
    record("no dialog");
    return;
  }
  int controls = 0;
  EnumChildWindows(dialog, count_child, reinterpret_cast<LPARAM>(&controls));
  DWORD thread = GetWindowThreadProcessId(dialog, nullptr);
  record("dialog \"" + window_text(dialog) + "\" owner=" +
         (GetWindow(dialog, GW_OWNER) == main ? "main" : "other") +
         " visible=" + (IsWindowVisible(dialog) ? "1" : "0") +
         " ui_thread=" + (thread == GetCurrentThreadId() ? "1" : "0") +
         " controls=" + std::to_string(controls));
}

LRESULT CALLBACK main_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND make_main_window() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = main_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"StandInObsMain";
  RegisterClassExW(&window_class);
  return CreateWindowExW(0, L"StandInObsMain", L"OBS", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600,
                         nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

template <class F>
F entry(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = vextrel::program_arguments(argc, argv);
  if (args.empty()) return 64;
  HWND main_window = make_main_window();
  stand_in_set_main_window(main_window);

  HMODULE module = LoadLibraryW(widen(args[0]).c_str());
  if (!module) {
    record("LoadLibrary failed: error " + std::to_string(GetLastError()));
    return 2;
  }
  record("LoadLibrary ok");
  auto set_pointer = entry<void (*)(obs_module_t*)>(module, "obs_module_set_pointer");
  auto version = entry<uint32_t (*)()>(module, "obs_module_ver");
  auto set_locale = entry<void (*)(const char*)>(module, "obs_module_set_locale");
  auto free_locale = entry<void (*)()>(module, "obs_module_free_locale");
  auto load = entry<bool (*)()>(module, "obs_module_load");
  auto unload = entry<void (*)()>(module, "obs_module_unload");
  auto name = entry<const char* (*)()>(module, "obs_module_name");
  if (!set_pointer || !version || !load) {
    record("the module lacks obs_module_set_pointer, obs_module_ver or obs_module_load");
    return 2;
  }
  static int module_record = 0;  // stands for OBS's obs_module_t
  set_pointer(reinterpret_cast<obs_module_t*>(&module_record));
  record("obs_module_ver " + std::to_string(version()));
  if (name) record(std::string("obs_module_name ") + name());
  if (set_locale) set_locale("en-US");
  const bool loaded = load();
  record(std::string("obs_module_load ") + (loaded ? "true" : "false"));
  if (!loaded) return 2;
  stand_in_frontend_event(OBS_FRONTEND_EVENT_FINISHED_LOADING);

  int status = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& step = args[i];
    run_ui();
    if (step == "hotkey") {
      record(std::string("hotkey ") + (stand_in_press_hotkey(true) ? "pressed" : "missing"));
      stand_in_press_hotkey(false);
    } else if (step.rfind("buffer=", 0) == 0) {
      stand_in_set_replay_buffer(std::stoi(step.substr(7)));
    } else if (step == "menu") {
      record(std::string("menu ") + (stand_in_click_tools_menu_item(0) ? "clicked" : "missing"));
      record_dialog(main_window);
    } else if (step.rfind("replay=", 0) == 0) {
      stand_in_set_last_replay(step.substr(7).c_str());
      stand_in_frontend_event(OBS_FRONTEND_EVENT_REPLAY_BUFFER_SAVED);
    } else if (step.rfind("wait=", 0) == 0) {
      const std::string text = step.substr(5);
      if (wait_until([&] { return log_text().find(text) != std::string::npos; })) {
        record("saw " + text);
      } else {
        record("gave up waiting for " + text);
        status = 3;
      }
    } else if (step.rfind("window=", 0) == 0) {
      const std::string text = step.substr(7);
      if (wait_until([&] { return dialog_texts().find(text) != std::string::npos; })) {
        record("window shows " + text);
      } else {
        record("gave up waiting for the window to show " + text + "; it shows:\n" +
               dialog_texts());
        status = 3;
      }
    } else if (step.rfind("type=", 0) == 0 && step.find("=>") != std::string::npos) {
      const std::size_t arrow = step.find("=>");
      const std::string shows = step.substr(5, arrow - 5), text = step.substr(arrow + 2);
      if (type_into(shows, text)) {
        record("typed " + text);
      } else {
        record("no text field shows " + shows + "; the window shows:\n" + dialog_texts());
        status = 3;
      }
    } else {
      record("unknown step " + step);
      status = 64;
    }
  }
  run_ui();
  stand_in_frontend_event(OBS_FRONTEND_EVENT_EXIT);
  run_ui();
  if (unload) unload();
  if (free_locale) free_locale();
  record(std::string("dialog after exit: ") +
         (FindWindowW(L"VextrelObsDialog", nullptr) ? "still there" : "gone"));
  FreeLibrary(module);
  DestroyWindow(main_window);
  record("unloaded");
  return status;
}
