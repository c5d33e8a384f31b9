// The global hotkey through the desktop's global shortcuts portal
// (org.freedesktop.portal.GlobalShortcuts), for Wayland sessions, where an X11 grab reaches X11
// windows only. One session with one shortcut, "clip"; each Activated signal for it calls back.
// The listener ends by itself, and says so, when the portal goes away: its bus name loses its
// owner (the portal process ended), the desktop closes the session, or the bus connection
// closes. watch_portal() tells when the name comes back.
//
// Everything runs on the listener's own thread, with a main context of its own and a session
// bus connection of its own: the portal's requests answer through Request::Response signals,
// which are waited for by running that context, and closing the connection ends the session
// should the explicit Close not get through.
//
// What xdg-desktop-portal 1.16 does that its interface description does not say: the
// CreateSession answer carries session_handle as a string, not an object path, and Activated
// goes out to every client, not only to the session's owner. Both are handled here (either
// type is read; signals are matched to our session).
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "gdbus_support.h"
#include "key_listener.h"

namespace vextrel {
namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts";

std::atomic<unsigned> g_sessions{0};  // for unique tokens within the process

enum class Phase { connecting, confirming, listening, failed };

struct PortalState {
  std::vector<HotkeyBinding> bindings;
  linux_hotkey::PressFn callback;
  std::function<void(const std::string&)> on_lost;
  std::chrono::milliseconds call_limit{};
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::string session;  // the session's object path, once open (listener thread only)
  std::string lost;     // why the portal went away, once it did (listener thread only)

  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::connecting;
  std::string problem;
  bool cancelled = false;  // start() was told to give up

  std::atomic<bool> stopping{false};   // asked to end
  std::atomic<bool> abandoned{false};  // start() stopped waiting: end without calling back
  std::atomic<bool> ended{false};

  PortalState() = default;
  PortalState(const PortalState&) = delete;
  PortalState& operator=(const PortalState&) = delete;
  ~PortalState() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void set_phase(Phase now, const std::string& why = "") {
    {
      std::lock_guard lock(mutex);
      phase = now;
      problem = why;
    }
    changed.notify_all();
  }

  // Any thread, also the listener's own from its callback.
  void stop() {
    stopping = true;
    quit();
  }

  // On the listener's thread: the portal went away; the loop ends and tells on_lost.
  void lose(const std::string& why) {
    if (lost.empty()) lost = why;
    quit();
  }

  bool leaving() const { return stopping || abandoned || !lost.empty(); }

  void quit() {
    g_main_context_invoke(
        context,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_context_wakeup(context);
  }
};

// A Request::Response as it arrives: the response code (0 success, 1 cancelled by the user,
// 2 anything else) and the results.
struct Answer {
  bool arrived = false;
  guint32 code = 2;
  GVariant* results = nullptr;
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  Answer(Answer&& other) noexcept
      : arrived(other.arrived), code(other.code), results(other.results) {
    other.results = nullptr;
  }
  ~Answer() {
    if (results) g_variant_unref(results);
  }
};

void on_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                 GVariant* parameters, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  if (answer->arrived || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  g_variant_get(parameters, "(u@a{sv})", &answer->code, &answer->results);
  answer->arrived = true;
}

// The part of a request handle that names this connection: its unique name without the
// colon, dots made underscores.
std::string sender_part(GDBusConnection* bus) {
  std::string name = g_dbus_connection_get_unique_name(bus);
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

guint subscribe_response(GDBusConnection* bus, const std::string& path, Answer& answer) {
  return g_dbus_connection_signal_subscribe(bus, PORTAL_NAME, "org.freedesktop.portal.Request",
                                            "Response", path.c_str(), nullptr,
                                            G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
}

// Calls `method` of the portal, whose options carry handle_token `token`, and waits for its
// Response on this thread's context. Throws HotkeyListenerError when the call fails, and when
// the listener is told to end before the answer comes.
Answer request(PortalState& state, GDBusConnection* bus, const char* method, GVariant* parameters,
               const std::string& token) {
  Answer answer;
  // Subscribed before the call, so that a quick answer is not missed.
  const std::string expected =
      std::string(PORTAL_PATH) + "/request/" + sender_part(bus) + "/" + token;
  guint subscriptions[2] = {subscribe_response(bus, expected, answer), 0};
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, PORTAL_NAME, PORTAL_PATH, SHORTCUTS, method, parameters, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(state.call_limit.count()), nullptr, &error);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(bus, subscriptions[0]);
    throw HotkeyListenerError("the desktop's global shortcuts portal failed (" +
                              gdbus::take_message(error) + ")");
  }
  const char* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  // A portal that does not use the token names the request otherwise.
  if (expected != handle) subscriptions[1] = subscribe_response(bus, handle, answer);
  g_variant_unref(reply);
  while (!answer.arrived && !state.leaving()) g_main_context_iteration(state.context, TRUE);
  for (guint id : subscriptions)
    if (id) g_dbus_connection_signal_unsubscribe(bus, id);
  if (!answer.arrived) throw HotkeyListenerError(state.lost.empty() ? "stopped" : state.lost);
  return answer;
}

// A string or object path child of `tuple`; empty for anything else.
std::string text_child(GVariant* tuple, gsize index) {
  if (!g_variant_is_of_type(tuple, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(tuple) <= index)
    return "";
  GVariant* child = g_variant_get_child_value(tuple, index);
  std::string text;
  if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(child, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(child, nullptr);
  g_variant_unref(child);
  return text;
}

void on_activated(GDBusConnection*, const char*, const char*, const char*, const char*,
                  GVariant* parameters, gpointer data) {
  auto* state = static_cast<PortalState*>(data);
  if (state->stopping || text_child(parameters, 0) != state->session) return;
  const std::string id = text_child(parameters, 1);
  bool ours = false;
  for (const HotkeyBinding& binding : state->bindings) ours = ours || binding.id == id;
  if (!ours) return;
  try {
    state->callback(id);
  } catch (const std::exception& e) {
    std::cerr << "Vextrel: hotkey action failed: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "Vextrel: hotkey action failed\n";
  }
}

void on_session_closed(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant*, gpointer data) {
  auto* state = static_cast<PortalState*>(data);
  state->session.clear();  // closed already: nothing to close at the end
  state->lose("the desktop closed the hotkey's shortcuts session");
}

// NameOwnerChanged for the portal's name: an empty new owner is the portal process gone.
void on_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant* parameters, gpointer data) {
  if (!text_child(parameters, 2).empty()) return;
  auto* state = static_cast<PortalState*>(data);
  state->session.clear();  // went with the portal
  state->lose("the desktop's global shortcuts portal went away");
}

// Whether the bound shortcuts of a BindShortcuts answer include `id`; an answer without the
// list counts as yes.
bool bound(GVariant* results, const std::string& id) {
  GVariant* list = results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                           : nullptr;
  if (!list) return true;
  bool found = false;
  for (gsize i = 0; i < g_variant_n_children(list) && !found; ++i) {
    GVariant* entry = g_variant_get_child_value(list, i);
    found = text_child(entry, 0) == id;
    g_variant_unref(entry);
  }
  g_variant_unref(list);
  return found;
}

// Reaches the portal, opens a session and binds the shortcut; throws HotkeyListenerError.
void open_session(PortalState& state, GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* version = g_dbus_connection_call_sync(
      bus, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", SHORTCUTS, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(state.call_limit.count()), nullptr, &error);
  if (!version) {
    g_error_free(error);
    throw HotkeyListenerError("the desktop offers no global shortcuts portal");
  }
  g_variant_unref(version);

  const std::string token =
      "vextrel_" + std::to_string(::getpid()) + "_" + std::to_string(++g_sessions);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token",
                        g_variant_new_string((token + "_session").c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
  Answer created = request(state, bus, "CreateSession", g_variant_new("(a{sv})", &options),
                           token + "_session");
  const char* handle = nullptr;
  if (created.results && (g_variant_lookup(created.results, "session_handle", "&s", &handle) ||
                          g_variant_lookup(created.results, "session_handle", "&o", &handle)))
    state.session = handle;
  if (created.code != 0 || state.session.empty())
    throw HotkeyListenerError("the desktop's global shortcuts portal did not open a session");
  if (!g_variant_is_object_path(state.session.c_str()))
    throw HotkeyListenerError("the desktop's global shortcuts portal gave no session");
  state.set_phase(Phase::confirming);

  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  for (const HotkeyBinding& binding : state.bindings) {
    GVariantBuilder shortcut;
    g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&shortcut, "{sv}", "description",
                          g_variant_new_string(binding.description.c_str()));
    g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger",
                          g_variant_new_string(xdg_shortcut_trigger(binding.combination).c_str()));
    g_variant_builder_add(&shortcuts, "(sa{sv})", binding.id.c_str(), &shortcut);
  }
  GVariantBuilder bind_options;
  g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&bind_options, "{sv}", "handle_token",
                        g_variant_new_string((token + "_bind").c_str()));
  Answer answer = request(state, bus, "BindShortcuts",
                          g_variant_new("(oa(sa{sv})sa{sv})", state.session.c_str(), &shortcuts, "",
                                        &bind_options),
                          token + "_bind");
  if (answer.code == 1)
    throw HotkeyListenerError("the hotkey was not allowed in the desktop's shortcut dialog");
  if (answer.code != 0)
    throw HotkeyListenerError("the desktop's global shortcuts portal refused the hotkey");
  // All or nothing: a key the desktop left out fails the whole start, naming that key.
  for (const HotkeyBinding& binding : state.bindings)
    if (!bound(answer.results, binding.id))
      throw HotkeyListenerError(
          "the desktop's global shortcuts portal refused the hotkey" +
          (state.bindings.size() > 1 ? " '" + binding.text + "'" : std::string()));
}

void run_portal(PortalState& state) {
  g_main_context_push_thread_default(state.context);
  std::string problem;
  GDBusConnection* bus = gdbus::open_session_bus(problem);
  guint subscriptions[3] = {0, 0, 0};
  gulong closed_handler = 0;
  bool listened = false;
  try {
    if (!bus) throw HotkeyListenerError(problem);
    // Before the session: a portal that ends while it is being opened is noticed too.
    subscriptions[2] = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", PORTAL_NAME, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &state,
        nullptr);
    open_session(state, bus);
    subscriptions[0] = g_dbus_connection_signal_subscribe(
        bus, PORTAL_NAME, SHORTCUTS, "Activated", PORTAL_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_activated, &state, nullptr);
    subscriptions[1] = g_dbus_connection_signal_subscribe(
        bus, PORTAL_NAME, "org.freedesktop.portal.Session", "Closed", state.session.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_session_closed, &state, nullptr);
    closed_handler = g_signal_connect(
        bus, "closed",
        G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
          static_cast<PortalState*>(data)->lose("the session bus connection closed");
        }),
        &state);
    // The portal may have gone while the session was opened, or the session closed.
    if (g_dbus_connection_is_closed(bus)) state.lose("the session bus connection closed");
    if (!state.lost.empty()) throw HotkeyListenerError(state.lost);
    state.set_phase(Phase::listening);
    listened = true;
    if (!state.leaving()) g_main_loop_run(state.loop);
  } catch (const HotkeyListenerError& e) {
    state.set_phase(Phase::failed, e.what());
  }

  if (bus) {
    for (guint id : subscriptions)
      if (id) g_dbus_connection_signal_unsubscribe(bus, id);
    if (closed_handler) g_signal_handler_disconnect(bus, closed_handler);
    if (!state.session.empty() && !g_dbus_connection_is_closed(bus)) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, PORTAL_NAME, state.session.c_str(), "org.freedesktop.portal.Session", "Close",
          nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_context_pop_thread_default(state.context);
  state.ended = true;
  if (listened && !state.stopping && !state.abandoned && !state.lost.empty() && state.on_lost)
    state.on_lost(state.lost);
}

// The watch of the portal's bus name: a main loop of its own on its own connection.
struct WatchState {
  std::function<void(bool)> on_change;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};

  WatchState() = default;
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;
  ~WatchState() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void stop() {
    stopping = true;
    g_main_context_invoke(
        context,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_context_wakeup(context);
  }
};

void run_watch(WatchState& state, GDBusConnection* bus) {
  g_main_context_push_thread_default(state.context);
  const guint watch = g_bus_watch_name_on_connection(
      bus, PORTAL_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer data) {
        auto* state = static_cast<WatchState*>(data);
        if (!state->stopping) state->on_change(true);
      },
      [](GDBusConnection*, const char*, gpointer data) {
        auto* state = static_cast<WatchState*>(data);
        if (!state->stopping) state->on_change(false);
      },
      &state, nullptr);
  if (!state.stopping) g_main_loop_run(state.loop);
  g_bus_unwatch_name(watch);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  // What the unwatch left to run, before the context goes.
  while (g_main_context_iteration(state.context, FALSE)) {
  }
  g_main_context_pop_thread_default(state.context);
  state.ended = true;
}

}  // namespace

namespace linux_hotkey {

std::unique_ptr<KeyListener> start_portal_listener(
    const std::vector<HotkeyBinding>& bindings, PressFn on_press,
    std::function<void(const std::string&)> on_lost, std::chrono::milliseconds register_limit,
    std::chrono::milliseconds confirm_limit, StartCancel& cancel) {
  auto state = std::make_shared<PortalState>();
  state->bindings = bindings;
  state->callback = std::move(on_press);
  state->on_lost = std::move(on_lost);
  state->call_limit = register_limit;
  std::thread thread([state] { run_portal(*state); });

  cancel.on_cancel([state] {
    {
      std::lock_guard lock(state->mutex);
      state->cancelled = true;
    }
    state->changed.notify_all();
  });
  struct Unhook {
    StartCancel& cancel;
    ~Unhook() { cancel.on_cancel({}); }
  } unhook{cancel};

  std::unique_lock lock(state->mutex);
  bool answered = state->changed.wait_for(lock, register_limit, [&] {
    return state->phase != Phase::connecting || state->cancelled;
  });
  if (answered && state->phase == Phase::confirming)
    answered = state->changed.wait_for(lock, confirm_limit, [&] {
      return state->phase != Phase::confirming || state->cancelled;
    });
  const bool cancelled = state->cancelled && state->phase != Phase::listening;
  if (!answered || cancelled) {
    lock.unlock();
    // The thread ends by itself once its call returns; it closes what it opened.
    state->abandoned = true;
    state->stop();
    thread.detach();
    if (cancelled)
      throw HotkeyStartSuperseded("a newer hotkey took over before the desktop answered");
    throw HotkeyListenerError("the desktop's global shortcuts portal does not answer");
  }
  if (state->phase == Phase::failed) {
    const std::string problem = state->problem;
    lock.unlock();
    thread.join();
    throw HotkeyListenerError(problem);
  }
  lock.unlock();
  return std::make_unique<ThreadListener<PortalState>>(std::move(state), std::move(thread));
}

std::unique_ptr<KeyListener> watch_portal(std::function<void(bool owned)> on_change) {
  std::string problem;
  GDBusConnection* bus = gdbus::open_session_bus(problem);
  if (!bus) throw HotkeyListenerError(problem);
  auto state = std::make_shared<WatchState>();
  state->on_change = std::move(on_change);
  std::thread thread([state, bus] { run_watch(*state, bus); });
  return std::make_unique<ThreadListener<WatchState>>(std::move(state), std::move(thread));
}

}  // namespace linux_hotkey
}  // namespace vextrel
