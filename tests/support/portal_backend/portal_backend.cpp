// A stand-in desktop backend for xdg-desktop-portal: it implements the backend side of the
// global shortcuts portal (org.freedesktop.impl.portal.GlobalShortcuts) the way a desktop
// does, without asking anyone, and lets a test press a bound shortcut.
//
//   portal-backend-stand-in BUS_NAME LOG_FILE [--refuse | --hold | --bind-first]
//
// It owns BUS_NAME on the session bus and serves /org/freedesktop/portal/desktop. Every call
// the portal makes is written to LOG_FILE as one line:
//   CreateSession SESSION_HANDLE
//   BindShortcuts SESSION_HANDLE ID description=TEXT preferred_trigger=TRIGGER
//   ListShortcuts SESSION_HANDLE
//   Close SESSION_HANDLE
// With --refuse, BindShortcuts answers "other error" (2), as a desktop does whose user turned
// the request down. With --hold, BindShortcuts is not answered until Release() (a desktop
// whose user has not yet confirmed the key). With --bind-first, BindShortcuts binds only the
// first shortcut of each call and answers with that one (a desktop whose user kept one of the
// keys and turned the others down). The test interface
// com.vextrel.test.PortalBackend has
//   Press(s id): every open session that bound `id` gets Activated and then Deactivated;
//   Emit(o session, s id): Activated and Deactivated for that session handle and id, bound
//     or not, as a desktop does for another client's session or another shortcut;
//   Release(): answers every held BindShortcuts (binding it) whose session is still open;
//     returns how many it answered.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming arguments against these signatures before it calls on_call, so the
// g_variant_get formats there must change together with this text. The same holds for the replies
// and their "out" arguments.
const char* const INTROSPECTION = R"xml(<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="com.vextrel.test.PortalBackend">
    <method name="Press">
      <arg type="s" name="shortcut_id" direction="in"/>
    </method>
    <method name="Emit">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="shortcut_id" direction="in"/>
    </method>
    <method name="Release">
      <arg type="u" name="answered" direction="out"/>
    </method>
  </interface>
</node>)xml";

// CreateSession registers interfaces[0] of this node at each session's own path, so the session
// interface has to stay first.
const char* const SESSION_INTROSPECTION = R"xml(<node>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// The portal interface is registered at this path and its signals are sent from it; the two must
// agree.
const char* const PORTAL_PATH = "/org/freedesktop/portal/desktop";

// The GDBus callbacks run on the main loop's thread, one at a time, so this state needs no lock. A
// call held for Release() stays here between two callbacks.
struct Backend {
  std::FILE* log = nullptr;
  bool refuse = false;
  bool hold = false;
  bool bind_first = false;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* session_info = nullptr;
  // Open sessions: handle → bound shortcuts (id → description, trigger).
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> sessions;
  // Session handle → registration id, needed to unregister the object. Release() also takes an
  // entry here as the sign that the session is still open.
  std::map<std::string, guint> session_objects;
  // BindShortcuts calls held for Release(): the call, its session and what it binds.
  struct Held {
    // Not answered yet. Answering gives up the reference, so the pointer must not be used after
    // the reply.
    GDBusMethodInvocation* invocation;
    std::string session;
    std::map<std::string, std::pair<std::string, std::string>> bound;
  };
  std::vector<Held> held;
};

// The callbacks are registered without user data and reach the state through this global.
Backend g_backend;

void write_log(const std::string& line) {
  std::fprintf(g_backend.log, "%s\n", line.c_str());
  // Output to a file is buffered, so without the flush a test reading the log while this program
  // runs could miss the latest calls.
  std::fflush(g_backend.log);
}

std::string vardict_string(GVariant* dict, const char* key) {
  const char* value = nullptr;
  // "&s" borrows the text from `dict`; returning it as std::string copies it, so the caller may
  // release `dict` afterwards. A missing key, or a value that is not a string, gives "".
  if (g_variant_lookup(dict, key, "&s", &value)) return value;
  return "";
}

// Builds the a(sa{sv}) array of a session's shortcuts and returns it as a floating reference,
// which the caller's builder takes over. The map lookup creates an empty entry for an unknown
// handle, so that one yields an empty list.
GVariant* shortcut_list(const std::string& session) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  // The map is sorted by id, so the list comes in id order, not in the order the portal sent.
  for (const auto& [id, info] : g_backend.sessions[session]) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(info.first.c_str()));
    // The preferred trigger is given back unchanged as the trigger in effect.
    g_variant_builder_add(&props, "{sv}", "trigger_description",
                          g_variant_new_string(info.second.c_str()));
    g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&props));
  }
  return g_variant_builder_end(&list);
}

void close_session(const std::string& handle) {
  auto it = g_backend.session_objects.find(handle);
  if (it != g_backend.session_objects.end()) {
    // Unregistering needs the id, so this comes before the entry is erased. After it, calls to the
    // session's path no longer reach on_session_call.
    g_dbus_connection_unregister_object(g_backend.connection, it->second);
    g_backend.session_objects.erase(it);
  }
  // Outside the condition, because a session whose object could not be registered still has an
  // entry here.
  g_backend.sessions.erase(handle);
}

// Serves every session object. Each is registered at its session handle, so `path` tells which
// session is meant.
void on_session_call(GDBusConnection*, const char*, const char* path, const char*,
                     const char* method, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "Close") == 0) {
    write_log(std::string("Close ") + path);
    close_session(path);
  }
  // Close has no "out" arguments, so a null value stands for the empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_session_property(GDBusConnection*, const char*, const char*, const char*,
                              const char*, GError**, gpointer) {
  return g_variant_new_uint32(1);
}

// There is no property setter, since the interface declares its one property read-only.
const GDBusInterfaceVTable SESSION_VTABLE = {on_session_call, on_session_property, nullptr, {}};

GVariant* empty_results() {
  // A null builder for "a{sv}" makes an empty dictionary. The result is floating, and the reply it
  // is put into takes it over.
  return g_variant_new("a{sv}", nullptr);
}

// Binds `bound` in `session` and answers the BindShortcuts call with the session's list.
void bind_and_answer(GDBusMethodInvocation* invocation, const std::string& session,
                     const std::map<std::string, std::pair<std::string, std::string>>& bound) {
  // Replaces the session's whole set: binding "b" after "a" leaves only "b". It must come before
  // shortcut_list, which reads the reply's content from this map.
  g_backend.sessions[session] = bound;
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&results, "{sv}", "shortcuts", shortcut_list(session));
  // Response 0 means success. This call also uses up the invocation.
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results)));
}

void emit_activation(GDBusConnection* connection, const std::string& session, const char* id) {
  // Press and release follow each other at once, with no hold time between them.
  for (const char* signal : {"Activated", "Deactivated"}) {
    // The null destination broadcasts the signal. g_get_real_time counts microseconds, so
    // 5,000,000 is sent as 5,000 milliseconds; the cast gives the variadic call the 64-bit value
    // that "t" reads.
    g_dbus_connection_emit_signal(
        connection, nullptr, PORTAL_PATH, "org.freedesktop.impl.portal.GlobalShortcuts", signal,
        g_variant_new("(ost@a{sv})", session.c_str(), id,
                      static_cast<guint64>(g_get_real_time() / 1000), g_variant_new("a{sv}", nullptr)),
        nullptr);
  }
}

// Handles both interfaces registered at the portal path, told apart by `interface`. Each
// invocation needs exactly one answer; a held BindShortcuts gets its own later, from Release().
void on_call(GDBusConnection* connection, const char*, const char*, const char* interface,
             const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer) {
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  if (std::strcmp(interface, "com.vextrel.test.PortalBackend") == 0) {
    if (std::strcmp(method, "Release") == 0) {
      guint32 answered = 0;
      for (Backend::Held& h : g_backend.held) {
        // A session closed while its call was held has left session_objects. Its call is still
        // answered, with response 2, so the portal does not go on waiting, but it is not counted:
        // three held calls with one session closed give 2.
        if (g_backend.session_objects.count(h.session)) {
          ++answered;
          bind_and_answer(h.invocation, h.session, h.bound);
        } else {
          g_dbus_method_invocation_return_value(h.invocation, g_variant_new("(u@a{sv})", 2u,
                                                                            empty_results()));
        }
      }
      // The replies have used up these invocations, so the entries must go before another
      // Release() could answer them again.
      g_backend.held.clear();
      write_log("Release " + std::to_string(answered));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", answered));
      return;
    }
    if (std::strcmp(method, "Emit") == 0) {
      const char *session = nullptr, *id = nullptr;
      // The "&" formats borrow from `parameters`, so both strings are valid during this call
      // without being freed.
      g_variant_get(parameters, "(&o&s)", &session, &id);
      emit_activation(connection, session, id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // Press is the one method of the test interface left at this point, so its name is not
    // checked.
    const char* id = nullptr;
    g_variant_get(parameters, "(&s)", &id);
    // Two sessions that both bound `id` give four signals, a pair for each. An id nobody bound
    // gives none, and the call still succeeds.
    for (const auto& [session, shortcuts] : g_backend.sessions)
      if (shortcuts.count(id)) emit_activation(connection, session, id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (std::strcmp(method, "CreateSession") == 0) {
    const char *handle = nullptr, *session = nullptr, *app_id = nullptr;
    g_variant_get(parameters, "(&o&o&s@a{sv})", &handle, &session, &app_id, nullptr);
    write_log(std::string("CreateSession ") + session);
    // Creates an empty entry, so the session exists before it has shortcuts; a handle already
    // known keeps its bindings.
    g_backend.sessions[session];
    GError* error = nullptr;
    // Puts a Session object at the handle's path, where the portal can call Close on it.
    const guint id = g_dbus_connection_register_object(
        connection, session, g_backend.session_info->interfaces[0], &SESSION_VTABLE, nullptr,
        nullptr, &error);
    // An id of 0 means that registration failed; then there is nothing to unregister, and
    // Release() would treat the session as closed.
    if (id) g_backend.session_objects[session] = id;
    if (error) g_error_free(error);
    g_variant_builder_add(&results, "{sv}", "session_id", g_variant_new_string(session));
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results)));
    return;
  }
  if (std::strcmp(method, "BindShortcuts") == 0) {
    const char *handle = nullptr, *session = nullptr, *parent = nullptr;
    GVariant* shortcuts = nullptr;
    // "@" hands over a new reference to the array, released after the loop, while the "&" strings
    // are borrowed. The null pointer skips the options.
    g_variant_get(parameters, "(&o&o@a(sa{sv})&s@a{sv})", &handle, &session, &shortcuts, &parent,
                  nullptr);
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char* id = nullptr;
    GVariant* props = nullptr;
    std::map<std::string, std::pair<std::string, std::string>> bound;
    // g_variant_iter_next gives a new reference to `props` in each round, which the loop has to
    // release itself. The iterator holds no reference to the array, so that must outlive the loop.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      const std::string description = vardict_string(props, "description");
      const std::string trigger = vardict_string(props, "preferred_trigger");
      // Logged before any mode is looked at, so shortcuts that end up refused, held or left out
      // appear in the log too.
      write_log(std::string("BindShortcuts ") + session + " " + id + " description=" +
                description + " preferred_trigger=" + trigger);
      // With --bind-first, `bound` is empty only for the first shortcut: "a", "b", "c" binds just
      // "a". Otherwise all are bound, and an id sent twice keeps its last description and trigger.
      if (!g_backend.bind_first || bound.empty()) bound[id] = {description, trigger};
      g_variant_unref(props);
    }
    g_variant_unref(shortcuts);
    // A refusal leaves what the session bound earlier as it was.
    if (g_backend.refuse) {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@a{sv})", 2u, g_variant_builder_end(&results)));
      return;
    }
    // bind_and_answer builds its own results, so this builder's memory is freed before both of the
    // remaining ways out.
    g_variant_builder_clear(&results);
    if (g_backend.hold) {
      // Held copies the handle into a string, because `session` points into `parameters`, which
      // need not outlive this callback. Nothing is bound until Release(), so Press finds none of
      // these shortcuts before then.
      g_backend.held.push_back({invocation, session, bound});
      return;
    }
    bind_and_answer(invocation, session, bound);
    return;
  }
  if (std::strcmp(method, "ListShortcuts") == 0) {
    const char *handle = nullptr, *session = nullptr;
    g_variant_get(parameters, "(&o&o)", &handle, &session);
    write_log(std::string("ListShortcuts ") + session);
    // Lists only what is bound by now; shortcuts still held are not in it.
    g_variant_builder_add(&results, "{sv}", "shortcuts", shortcut_list(session));
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results)));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GError**, gpointer) {
  return g_variant_new_uint32(1);
}

// main uses this one table for every interface in INTROSPECTION; on_call sorts out which was
// meant.
const GDBusInterfaceVTable VTABLE = {on_call, on_property, nullptr, {}};

}  // namespace

// Sets up in a fixed order: the log and mode first, then the bus connection, the objects, the name
// and the loop. Exit status 2 means wrong usage, 1 a log, bus or name that could not be had.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BUS_NAME LOG_FILE [--refuse | --hold | --bind-first]\n",
                 argv[0]);
    return 2;
  }
  // Append mode keeps the lines of an earlier run with the same file.
  g_backend.log = std::fopen(argv[2], "a");
  if (!g_backend.log) return 1;
  // Only the third argument is read, so at most one mode is on; another word there leaves all
  // three off.
  g_backend.refuse = argc > 3 && std::strcmp(argv[3], "--refuse") == 0;
  g_backend.hold = argc > 3 && std::strcmp(argv[3], "--hold") == 0;
  g_backend.bind_first = argc > 3 && std::strcmp(argv[3], "--bind-first") == 0;

  GError* error = nullptr;
  g_backend.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_backend.connection) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  // CreateSession reads this, so it has to be set before the loop delivers calls.
  g_backend.session_info = g_dbus_node_info_new_for_xml(SESSION_INTROSPECTION, nullptr);
  // The interface array ends with a null pointer; both interfaces go to the same path.
  for (int i = 0; info->interfaces[i]; ++i)
    g_dbus_connection_register_object(g_backend.connection, PORTAL_PATH, info->interfaces[i],
                                      &VTABLE, nullptr, nullptr, nullptr);
  // The name last: once it is on the bus, the object answers.
  g_bus_own_name_on_connection(g_backend.connection, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                               [](GDBusConnection*, const char*, gpointer) { std::exit(1); },
                               nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Calls are delivered from here, and nothing quits the loop: the program runs until it is killed
  // or exits because the name is taken or lost.
  g_main_loop_run(loop);
  return 0;
}
