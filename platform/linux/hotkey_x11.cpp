// The global hotkey on X11: a passive key grab on the root window for each combination, on a
// display connection and thread of the listener's own. Every Xlib call for that connection is
// made on that thread.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "key_listener.h"
#include "vextrel_platform/hotkey.h"

namespace vextrel {
namespace {

// --- Process-wide Xlib error handling ------------------------------------------------------
//
// Xlib reports a refused request through one process-wide error handler whose default ends
// the program, and a lost server connection through a process-wide handler that does the
// same. Grabs run under a handler of ours that records errors of the grabbing connection; the
// connection-lost handler lets our own connections end their listener instead of the program.

std::mutex g_trap_mutex;  // held for a whole grab or release
Display* g_trap_display = nullptr;
int g_trap_error = 0;  // first error code seen on g_trap_display
XErrorHandler g_previous_error_handler = nullptr;

int trap_error(Display* display, XErrorEvent* event) {
  if (display == g_trap_display) {
    if (g_trap_error == 0) g_trap_error = event->error_code;
    return 0;
  }
  return g_previous_error_handler ? g_previous_error_handler(display, event) : 0;
}

// Runs `requests` and waits for the server's answer; gives the first X error code, or 0.
template <class F>
int with_error_trap(Display* display, F&& requests) {
  std::lock_guard lock(g_trap_mutex);
  g_trap_display = display;
  g_trap_error = 0;
  g_previous_error_handler = XSetErrorHandler(trap_error);
  requests();
  XSync(display, False);
  XSetErrorHandler(g_previous_error_handler);
  g_trap_display = nullptr;
  return g_trap_error;
}

std::mutex g_own_displays_mutex;
std::set<Display*> g_own_displays;
XIOErrorHandler g_previous_io_handler = nullptr;

int on_io_error(Display* display) {
  {
    std::lock_guard lock(g_own_displays_mutex);
    // Returning hands over to the connection's exit handler, which ends only its listener.
    if (g_own_displays.count(display)) return 0;
  }
  return g_previous_io_handler ? g_previous_io_handler(display) : 0;
}

void on_io_error_exit(Display*, void* lost_flag) {
  *static_cast<bool*>(lost_flag) = true;
}

std::once_flag g_xlib_setup;

void set_up_xlib() {
  std::call_once(g_xlib_setup, [] {
    XInitThreads();
    g_previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

// --- Keys and modifiers --------------------------------------------------------------------

KeySym named_keysym(const std::string& name) {
  static const std::pair<const char*, KeySym> table[] = {
      {"up", XK_Up},
      {"down", XK_Down},
      {"left", XK_Left},
      {"right", XK_Right},
      {"home", XK_Home},
      {"end", XK_End},
      {"page_up", XK_Prior},
      {"page_down", XK_Next},
      {"insert", XK_Insert},
      {"delete", XK_Delete},
      {"backspace", XK_BackSpace},
      {"tab", XK_Tab},
      {"enter", XK_Return},
      {"space", XK_space},
      {"pause", XK_Pause},
      {"scroll_lock", XK_Scroll_Lock},
      {"print_screen", XK_Print},
      {"esc", XK_Escape},
  };
  for (const auto& [n, sym] : table)
    if (name == n) return sym;
  if (name.size() > 1 && name[0] == 'f') return XK_F1 + (std::atoi(name.c_str() + 1) - 1);
  return NoSymbol;
}

// The code point of one UTF-8 character (parse_combination has checked that it is one).
char32_t first_code_point(const std::string& key) {
  const auto* b = reinterpret_cast<const unsigned char*>(key.data());
  if (key.empty()) return 0;
  if (b[0] < 0x80) return b[0];
  const int extra = b[0] >= 0xf0 ? 3 : b[0] >= 0xe0 ? 2 : 1;
  char32_t cp = b[0] & (0x3f >> extra);
  for (int i = 1; i <= extra && i < static_cast<int>(key.size()); ++i) cp = (cp << 6) | (b[i] & 0x3f);
  return cp;
}

KeySym character_keysym(const std::string& key) {
  char32_t cp = first_code_point(key);
  KeySym sym = (cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff) ? cp : 0x01000000 | cp;
  KeySym lower = sym, upper = sym;
  XConvertCase(sym, &lower, &upper);
  return lower;
}

// The modifier bit (Mod1Mask...) that holds one of `keysyms`; 0 when none does.
unsigned modifier_mask(Display* display, std::initializer_list<KeySym> keysyms) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  unsigned mask = 0;
  for (int mod = 0; mod < 8 && !mask; ++mod) {
    for (int i = 0; i < map->max_keypermod && !mask; ++i) {
      KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
      if (!code) continue;
      for (KeySym sym : keysyms)
        if (XKeysymToKeycode(display, sym) == code) mask = 1u << mod;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

struct Grab {
  KeyCode code = 0;
  unsigned modifiers = 0;
  std::vector<unsigned> lock_variants;  // every combination of the lock modifiers
};

Grab resolve(Display* display, const HotkeyCombination& combo, const std::string& text) {
  Grab grab;
  KeySym sym = combo.named ? named_keysym(combo.key) : character_keysym(combo.key);
  grab.code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
  if (grab.code == 0)
    throw HotkeyListenerError("no key on this keyboard gives '" + combo.key + "' (hotkey '" + text +
                              "')");

  unsigned alt = modifier_mask(display, {XK_Alt_L, XK_Alt_R, XK_Meta_L});
  unsigned super = modifier_mask(display, {XK_Super_L, XK_Super_R});
  if (combo.ctrl) grab.modifiers |= ControlMask;
  if (combo.shift) grab.modifiers |= ShiftMask;
  if (combo.alt) grab.modifiers |= alt ? alt : Mod1Mask;
  if (combo.cmd) grab.modifiers |= super ? super : Mod4Mask;
  // A character on the shifted level of its key ("!") needs Shift to be typed.
  if (!combo.named && XkbKeycodeToKeysym(display, grab.code, 0, 0) != sym &&
      XkbKeycodeToKeysym(display, grab.code, 0, 1) == sym)
    grab.modifiers |= ShiftMask;

  // The lock keys change the modifier state of every press; grab under each of their
  // combinations so that the hotkey fires whatever lock keys are on.
  std::vector<unsigned> locks{LockMask};
  for (unsigned mask :
       {modifier_mask(display, {XK_Num_Lock}), modifier_mask(display, {XK_Scroll_Lock})})
    if (mask && !(mask & grab.modifiers) &&
        std::find(locks.begin(), locks.end(), mask) == locks.end())
      locks.push_back(mask);
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    unsigned variant = 0;
    for (size_t i = 0; i < locks.size(); ++i)
      if (subset & (1u << i)) variant |= locks[i];
    grab.lock_variants.push_back(variant);
  }
  return grab;
}

std::string x_error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

}  // namespace

// --- The listener --------------------------------------------------------------------------

struct ListenerState {
  std::vector<HotkeyBinding> bindings;
  std::function<void(const std::string&)> callback;
  int wake_read = -1;
  int wake_write = -1;
  std::atomic<bool> ended{false};  // the thread has left its loop (stopped or display lost)
  // start() gave up waiting for the display: whenever the thread gets going
  // again it releases the keys and ends without calling back.
  std::atomic<bool> abandoned{false};

  ~ListenerState() {
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }
  // Asks the loop to end; any thread.
  void stop() const {
    char byte = 1;
    while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
    }
  }
};

namespace {

Display* open_display() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland)
      throw HotkeyListenerError(
          "global hotkeys need an X display, and this Wayland session has none (DISPLAY is not "
          "set)");
    throw HotkeyListenerError("no X display to listen on (DISPLAY is not set)");
  }
  set_up_xlib();
  Display* display = XOpenDisplay(name);
  if (!display) throw HotkeyListenerError(std::string("cannot open the X display '") + name + "'");
  return display;
}

void listen(ListenerState* state, std::promise<void> ready);

void run_listener(std::shared_ptr<ListenerState> state, std::promise<void> ready) {
  listen(state.get(), std::move(ready));
  state->ended = true;
}

void ungrab(Display* display, Window root, const std::vector<Grab>& grabs) {
  with_error_trap(display, [&] {
    for (const Grab& grab : grabs)
      for (unsigned locks : grab.lock_variants)
        XUngrabKey(display, grab.code, grab.modifiers | locks, root);
  });
}

// The modifiers of a key event that choose among the grabs: its state without the lock
// modifiers (which every grab takes in all their combinations) and the pointer buttons.
unsigned chosen_modifiers(unsigned state, const Grab& grab) {
  unsigned locks = 0;
  for (unsigned variant : grab.lock_variants) locks |= variant;
  return state & 0xffu & ~locks;
}

void listen(ListenerState* state, std::promise<void> ready) {
  Display* display = nullptr;
  bool lost = false;
  std::vector<Grab> grabs;  // one per binding, in their order
  Window root = None;
  try {
    display = open_display();
    {
      std::lock_guard lock(g_own_displays_mutex);
      g_own_displays.insert(display);
    }
    XSetIOErrorExitHandler(display, on_io_error_exit, &lost);
    root = DefaultRootWindow(display);
    for (const HotkeyBinding& binding : state->bindings)
      grabs.push_back(resolve(display, binding.combination, binding.text));
    // One key after the other, so that a refusal names its key; a refusal lets go of the
    // keys grabbed before it.
    for (size_t i = 0; i < grabs.size(); ++i) {
      const Grab& grab = grabs[i];
      int error = with_error_trap(display, [&] {
        for (unsigned locks : grab.lock_variants)
          XGrabKey(display, grab.code, grab.modifiers | locks, root, False, GrabModeAsync,
                   GrabModeAsync);
      });
      if (lost) throw HotkeyListenerError("the X display closed the connection");
      if (error) {
        ungrab(display, root, std::vector<Grab>(grabs.begin(), grabs.begin() + i + 1));
        const std::string& text = state->bindings[i].text;
        if (error == BadAccess)
          throw HotkeyListenerError("the hotkey '" + text +
                                    "' is already taken by another program");
        throw HotkeyListenerError("cannot grab the hotkey '" + text +
                                  "': " + x_error_text(display, error));
      }
    }
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
  } catch (...) {
    if (display) {
      XCloseDisplay(display);
      std::lock_guard lock(g_own_displays_mutex);
      g_own_displays.erase(display);
    }
    ready.set_exception(std::current_exception());
    return;
  }
  ready.set_value();

  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {state->wake_read, POLLIN, 0}};
  // The keys held; auto-repeat presses do not count again.
  std::vector<bool> down(grabs.size(), false);
  bool stopping = false;
  while (!stopping && !lost && !state->abandoned) {
    while (!lost && !state->abandoned && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress) {
        // The grab whose key and modifiers these are; with a single grab, its key is enough.
        size_t hit = grabs.size();
        for (size_t i = 0; i < grabs.size() && hit == grabs.size(); ++i)
          if (event.xkey.keycode == grabs[i].code &&
              (grabs.size() == 1 ||
               chosen_modifiers(event.xkey.state, grabs[i]) == grabs[i].modifiers))
            hit = i;
        if (hit == grabs.size() || down[hit]) continue;
        down[hit] = true;
        try {
          state->callback(state->bindings[hit].id);
        } catch (const std::exception& e) {
          std::cerr << "Vextrel: hotkey action failed: " << e.what() << "\n";
        } catch (...) {
          std::cerr << "Vextrel: hotkey action failed\n";
        }
      } else if (event.type == KeyRelease) {
        for (size_t i = 0; i < grabs.size(); ++i)
          if (event.xkey.keycode == grabs[i].code) down[i] = false;
      }
    }
    if (lost) break;
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) stopping = true;
  }

  if (!lost) ungrab(display, root, grabs);
  XCloseDisplay(display);
  std::lock_guard lock(g_own_displays_mutex);
  g_own_displays.erase(display);
}

}  // namespace

namespace linux_hotkey {

std::unique_ptr<KeyListener> start_x11_listener(const std::vector<HotkeyBinding>& bindings,
                                                PressFn on_press,
                                                std::chrono::milliseconds register_limit) {
  auto state = std::make_shared<ListenerState>();
  state->bindings = bindings;
  state->callback = std::move(on_press);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw HotkeyListenerError("cannot start the hotkey listener: out of file descriptors");
  state->wake_read = fds[0];
  state->wake_write = fds[1];

  std::promise<void> ready;
  std::future<void> started = ready.get_future();
  std::thread thread([state, ready = std::move(ready)]() mutable {
    run_listener(state, std::move(ready));
  });
  if (started.wait_for(register_limit) != std::future_status::ready) {
    // The server took the connection but does not answer. The thread may stay
    // stuck in Xlib for good; it holds only its own state and ends by itself
    // if the server ever comes back.
    state->abandoned = true;
    state->stop();
    thread.detach();
    const char* name = std::getenv("DISPLAY");
    throw HotkeyListenerError(std::string("the X display '") + (name ? name : "") +
                              "' does not answer");
  }
  try {
    started.get();
  } catch (...) {
    thread.join();
    throw;
  }
  return std::make_unique<ThreadListener<ListenerState>>(std::move(state), std::move(thread));
}

}  // namespace linux_hotkey
}  // namespace vextrel
