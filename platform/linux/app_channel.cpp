// The application channel over the session bus: the tray owns com.vextrel.Desktop and answers
// Clip() on a bus connection, main context and thread of the channel's own.
#include "vextrel_platform/app_channel.h"

#include <future>
#include <thread>

#include "gdbus_support.h"

namespace vextrel {
namespace {

constexpr const char* NAME = "com.vextrel.Desktop";
constexpr const char* PATH = "/com/vextrel/Desktop";
constexpr const char* INTERFACE = "com.vextrel.Desktop";
constexpr const char* INTROSPECTION = R"xml(<node>
  <interface name="com.vextrel.Desktop">
    <method name="Clip"/>
  </interface>
</node>)xml";

// The RequestName answers (org.freedesktop.DBus).
constexpr guint32 PRIMARY_OWNER = 1;
// Counts as success too: the bus answers this when the asking connection already has the name.
constexpr guint32 ALREADY_OWNER = 4;

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  if (g_strcmp0(method, "Clip") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "no such method");
    return;
  }
  // Exceptions must not unwind through GLib's C frames, so each becomes a D-Bus error reply, which
  // request_clip() turns into an AppChannelError on the calling side.
  try {
    (*static_cast<AppChannel::Callback*>(data))();
    // A null value sends an empty reply. It goes out only after the callback has returned, so the
    // callback's running time counts against the caller's limit.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } catch (const std::exception& e) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.vextrel.Desktop.Error.Failed",
                                               e.what());
  } catch (...) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.vextrel.Desktop.Error.Failed",
                                               "the clip could not be started");
  }
}

// Only method calls are handled; the interface declares no properties, so the getter and setter
// stay null.
const GDBusInterfaceVTable VTABLE = {on_call, nullptr, nullptr, {}};

}  // namespace

struct AppChannel::Impl {
  // GDBus gets the address of this member as on_call's data, so it is set before the thread starts
  // and must stay in place while the object is registered.
  Callback on_clip;
  std::chrono::milliseconds limit{};
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // The thread must have been joined by now: it uses both objects, and destroying a joinable
  // std::thread terminates the process.
  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void quit() {
    // While serve() holds the context, a call from another thread is queued on it, so a quit asked
    // for before g_main_loop_run() still takes effect once the loop starts.
    g_main_context_invoke(
        context,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  }

  // On the channel's thread: serve, tell `ready`, run until quit().
  void serve(std::promise<void> ready) {
    // Pushed before the object is registered, because GDBus delivers method calls to the context
    // that is the thread's default at registration.
    g_main_context_push_thread_default(context);
    std::string problem;
    GDBusConnection* bus = gdbus::open_session_bus(problem);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    guint object = 0;
    try {
      if (!bus) throw AppChannelError(problem);
      GError* error = nullptr;
      // The object is registered before the name is requested, so a caller that finds the name
      // owned also finds Clip() behind it.
      object = g_dbus_connection_register_object(bus, PATH, info->interfaces[0], &VTABLE,
                                                 &on_clip, nullptr, &error);
      if (!object) throw AppChannelError("cannot serve " + std::string(PATH) + ": " +
                                         gdbus::take_message(error));
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", NAME, 0x4u /* DO_NOT_QUEUE */),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr,
          &error);
      if (!reply)
        throw AppChannelError("cannot own " + std::string(NAME) + ": " + gdbus::take_message(error));
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
      if (result != PRIMARY_OWNER && result != ALREADY_OWNER)
        throw AppChannelError("another program owns " + std::string(NAME) + " on the session bus");
      ready.set_value();
      g_main_loop_run(loop);
    } catch (...) {
      ready.set_exception(std::current_exception());
    }
    // Reached after a normal quit and after a failure at any step, hence the checks; closing the
    // private connection also gives up the name.
    if (bus) {
      if (object) g_dbus_connection_unregister_object(bus, object);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(context);
  }
};

AppChannel::AppChannel(Callback on_clip, std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_clip = std::move(on_clip);
  impl_->limit = limit;
  std::promise<void> ready;
  std::future<void> served = ready.get_future();
  impl_->thread = std::thread([impl = impl_.get(), ready = std::move(ready)]() mutable {
    impl->serve(std::move(ready));
  });
  if (served.wait_for(limit) != std::future_status::ready) {
    // The bus does not answer; the thread ends once its call gives up.
    impl_->quit();
    impl_->thread.join();
    throw AppChannelError("the session bus does not answer");
  }
  try {
    served.get();
  } catch (...) {
    // ~AppChannel does not run when the constructor throws, so the thread is joined here. No
    // quit() is needed, since a serve() that failed never enters its loop.
    impl_->thread.join();
    throw;
  }
}

AppChannel::~AppChannel() {
  impl_->quit();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void request_clip(std::chrono::milliseconds limit) {
  std::string problem;
  GDBusConnection* bus = gdbus::open_session_bus(problem);
  if (!bus) throw AppChannelError(problem);
  GError* error = nullptr;
  // NO_AUTO_START keeps the bus from launching a service for the name, so an absent tray app shows
  // up as a missing owner and becomes AppNotRunning below.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, NAME, PATH, INTERFACE, "Clip", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(limit.count()), nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  if (gdbus::no_owner(error)) {
    g_error_free(error);
    throw AppNotRunning("no Vextrel tray app runs in this desktop session");
  }
  // Drops the D-Bus error name that GLib puts in front of a remote message, leaving the text
  // on_call sent.
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  throw AppChannelError("the tray app did not clip: " + gdbus::take_message(error));
}

}  // namespace vextrel
