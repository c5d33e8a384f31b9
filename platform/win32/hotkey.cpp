// The global hotkey on Windows: RegisterHotKey on a thread of the listener's own, whose
// message queue receives WM_HOTKEY, with one id per combination (1, 2, … in the bindings'
// order). The keys are registered and released on that thread, as
// hotkeys without a window belong to the thread that registers them. The thread's ownership
// (start, stop and destroy from any thread, the callback's own included) is the shared
// listener_thread's.
#include "vextrel_platform/hotkey.h"

#include <windows.h>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "common/listener_thread.h"
#include "vextrel_platform/utf16_win32.h"

namespace vextrel {
namespace {

// The RegisterHotKey id of the first binding; the others follow.
constexpr int FIRST_HOTKEY_ID = 1;

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n && buffer ? utf16::narrow(std::wstring_view(buffer, n)) : "";
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

UINT named_key(const std::string& name) {
  static const std::pair<const char*, UINT> table[] = {
      {"up", VK_UP},
      {"down", VK_DOWN},
      {"left", VK_LEFT},
      {"right", VK_RIGHT},
      {"home", VK_HOME},
      {"end", VK_END},
      {"page_up", VK_PRIOR},
      {"page_down", VK_NEXT},
      {"insert", VK_INSERT},
      {"delete", VK_DELETE},
      {"backspace", VK_BACK},
      {"tab", VK_TAB},
      {"enter", VK_RETURN},
      {"space", VK_SPACE},
      {"pause", VK_PAUSE},
      {"scroll_lock", VK_SCROLL},
      {"print_screen", VK_SNAPSHOT},
      {"esc", VK_ESCAPE},
  };
  for (const auto& [n, vk] : table)
    if (name == n) return vk;
  if (name.size() > 1 && name[0] == 'f') {
    const int number = std::atoi(name.c_str() + 1);
    if (number >= 1 && number <= 24) return VK_F1 + (number - 1);
  }
  return 0;
}

struct Registration {
  UINT modifiers = MOD_NOREPEAT;
  UINT key = 0;
};

// The virtual key and modifiers of a combination; throws when no key of the keyboard layout
// gives its character.
Registration resolve(const HotkeyCombination& combo, const std::string& text) {
  Registration r;
  if (combo.ctrl) r.modifiers |= MOD_CONTROL;
  if (combo.alt) r.modifiers |= MOD_ALT;
  if (combo.shift) r.modifiers |= MOD_SHIFT;
  if (combo.cmd) r.modifiers |= MOD_WIN;
  if (combo.named) {
    r.key = named_key(combo.key);
  } else if (combo.key.size() == 1 && combo.key[0] >= 'a' && combo.key[0] <= 'z') {
    r.key = 'A' + (combo.key[0] - 'a');
  } else if (combo.key.size() == 1 && combo.key[0] >= '0' && combo.key[0] <= '9') {
    r.key = static_cast<UINT>(combo.key[0]);
  } else {
    const std::wstring wide = utf16::widen(combo.key);
    if (wide.size() == 1) {
      const SHORT scan = ::VkKeyScanW(wide[0]);
      if (scan != -1) {
        r.key = LOBYTE(scan);
        // A character on the shifted level of its key ("!") needs Shift to be typed.
        if (HIBYTE(scan) & 1) r.modifiers |= MOD_SHIFT;
      }
    }
  }
  if (r.key == 0)
    throw HotkeyListenerError("no key on this keyboard gives '" + combo.key + "' (hotkey '" + text +
                              "')");
  return r;
}

struct ListenerState {
  std::vector<std::string> ids;  // the bindings' ids, in the order of their registration ids
  GlobalHotkey::PressCallback callback;
  std::atomic<DWORD> thread_id{0};
  std::atomic<bool> ended{false};      // the thread has left its loop
  std::atomic<bool> abandoned{false};  // start() gave up waiting: end without calling back

  // Asks the loop to end; any thread, the loop's own too. The queue exists before the thread
  // id is published, so the message is never lost.
  void stop() {
    if (const DWORD id = thread_id) ::PostThreadMessageW(id, WM_QUIT, 0, 0);
  }
};

struct Key {
  Registration reg;
  std::string text;
};

// Registers the keys one after the other; a refusal lets go of those registered before it and
// names its own key.
void listen(ListenerState* state, const std::vector<Key>& keys, std::promise<void> ready) {
  MSG msg;
  ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the message queue
  state->thread_id = ::GetCurrentThreadId();
  const int count = static_cast<int>(keys.size());
  for (int i = 0; i < count; ++i) {
    if (::RegisterHotKey(nullptr, FIRST_HOTKEY_ID + i, keys[i].reg.modifiers, keys[i].reg.key))
      continue;
    const DWORD error = ::GetLastError();
    for (int j = 0; j < i; ++j) ::UnregisterHotKey(nullptr, FIRST_HOTKEY_ID + j);
    const std::string& text = keys[i].text;
    if (error == ERROR_HOTKEY_ALREADY_REGISTERED)
      ready.set_exception(std::make_exception_ptr(
          HotkeyListenerError("the hotkey '" + text + "' is already taken by another program")));
    else
      ready.set_exception(std::make_exception_ptr(
          HotkeyListenerError("cannot register the hotkey '" + text + "': " + error_text(error))));
    return;
  }
  ready.set_value();
  while (!state->abandoned) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) break;  // WM_QUIT, or the queue failed
    if (msg.message != WM_HOTKEY || state->abandoned) continue;
    const auto index = static_cast<long long>(msg.wParam) - FIRST_HOTKEY_ID;
    if (index < 0 || index >= count) continue;
    try {
      state->callback(state->ids[static_cast<size_t>(index)]);
    } catch (const std::exception& e) {
      std::cerr << "Vextrel: hotkey action failed: " << e.what() << "\n";
    } catch (...) {
      std::cerr << "Vextrel: hotkey action failed\n";
    }
  }
  for (int i = 0; i < count; ++i) ::UnregisterHotKey(nullptr, FIRST_HOTKEY_ID + i);
}

}  // namespace

struct GlobalHotkey::Impl {
  explicit Impl(std::chrono::milliseconds limit) : register_limit(limit) {}
  const std::chrono::milliseconds register_limit;
  listener_thread::Owner owner;
};

GlobalHotkey::GlobalHotkey(std::chrono::milliseconds register_limit)
    : impl_(std::make_unique<Impl>(register_limit)) {}

GlobalHotkey::~GlobalHotkey() {
  impl_->owner.release();
}

void GlobalHotkey::start(const std::string& text, const HotkeyCombination& combination,
                         Callback on_press, Callback on_reach) {
  start({{MAIN_HOTKEY_ID, text, combination, MAIN_HOTKEY_DESCRIPTION}},
        [on_press = std::move(on_press)](const std::string&) { on_press(); }, std::move(on_reach));
}

// RegisterHotKey reaches every window as long as it runs: `on_reach` never has cause to run.
void GlobalHotkey::start(std::vector<HotkeyBinding> bindings, PressCallback on_press, Callback) {
  if (impl_->owner.on_own_thread())
    throw HotkeyListenerError("a hotkey listener cannot be restarted from its own hotkey");
  check_hotkey_bindings(bindings);
  std::vector<Key> keys;
  std::vector<std::string> ids;
  for (const HotkeyBinding& binding : bindings) {
    keys.push_back({resolve(binding.combination, binding.text), binding.text});
    ids.push_back(binding.id);
  }
  const std::string first_text = bindings.front().text;

  impl_->owner.start([&]() -> std::unique_ptr<listener_thread::Listener> {
    auto state = std::make_shared<ListenerState>();
    state->ids = std::move(ids);
    state->callback = impl_->owner.calling_back(std::move(on_press));
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    std::thread thread([state, keys, ready = std::move(ready)]() mutable {
      listen(state.get(), keys, std::move(ready));
      state->ended = true;
    });
    if (started.wait_for(impl_->register_limit) != std::future_status::ready) {
      state->abandoned = true;
      state->stop();
      thread.detach();
      throw HotkeyListenerError("registering the hotkey '" + first_text + "' does not answer");
    }
    try {
      started.get();
    } catch (...) {
      thread.join();
      throw;
    }
    return std::make_unique<listener_thread::ThreadListener<ListenerState>>(std::move(state),
                                                                            std::move(thread));
  });
}

void GlobalHotkey::stop() {
  impl_->owner.stop();
}

bool GlobalHotkey::running() const {
  return impl_->owner.running();
}

std::string GlobalHotkey::limitation() const {
  return "";
}

std::string hotkey_permission_advice() {
  return "";
}

}  // namespace vextrel
