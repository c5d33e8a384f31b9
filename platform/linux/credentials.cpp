// Linux: the freedesktop Secret Service through libsecret.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "vextrel_platform/credentials.h"

namespace vextrel {
namespace {

// Static because libsecret gets a pointer to it on every call. The entry with the null name ends
// the attribute list; get(), set() and remove() must pass the same two attributes to reach the
// same item.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.vextrel.DeviceToken",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of the error and frees it. Null is accepted, since set() can fail without one
// and then reports "unknown error".
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A keyring that waits on a prompt nobody can answer, or a service that was
// activated but never comes up, must hang neither sign-in nor any check of the
// link: every call is cancelled after its limit and then fails like any other
// store error.
class Deadline {
 public:
  // The timer starts in the constructor body, when the mutex, the condition variable and the flag
  // it uses already exist.
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // wait_for returns the predicate's value, so it is false only if the limit passed with the
      // call still going. A call that ends before the timer first waits is noticed too, as the
      // flag is checked before sleeping.
      if (!done_.wait_for(lock, limit, [this] { return finished_; }))
        g_cancellable_cancel(cancellable_);
    });
  }
  // The flag is set under the mutex so that the wake-up cannot slip in between the timer's check
  // and its sleep. The join comes before the unref because the timer may still be cancelling.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread timer_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

  std::optional<std::string> get(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    // Each call gets its own deadline, counted from here; leaving the function, by return or by
    // exception, stops the timer.
    Deadline deadline(limit_);
    gchar* secret =
        secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "service",
                                    service.c_str(), "account", account.c_str(), nullptr);
    if (error) throw std::runtime_error("credential store: " + take_message(error));
    // Null without an error means that no item matches, which is not a failure.
    if (!secret) return std::nullopt;
    // Copied first, because the buffer belongs to libsecret and is released by its own
    // secret_password_free().
    std::string value(secret);
    secret_password_free(secret);
    return value;
  }

  void set(const std::string& service, const std::string& account,
           const std::string& secret) override {
    GError* error = nullptr;
    // The label is only what keyring programs display; lookups go by the two attributes. Storing
    // again with the same attributes replaces the secret.
    std::string label = service + " (" + account + ")";
    Deadline deadline(limit_);
    gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), deadline.cancellable(),
        &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error || !ok) throw std::runtime_error("credential store: " + take_message(error));
  }

  // Returns false when nothing matched; a failing service throws instead.
  bool remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    Deadline deadline(limit_);
    gboolean removed =
        secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service",
                                   service.c_str(), "account", account.c_str(), nullptr);
    if (error) throw std::runtime_error("credential store: " + take_message(error));
    return removed;
  }

 private:
  std::chrono::milliseconds limit_;
};

// True when the Secret Service owns its bus name or can be started on demand.
bool secret_service_reachable() {
  // Without an address there is nothing to ask, and returning here keeps GLib from looking for or
  // starting a bus by itself.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* error = nullptr;
  // This is the process-wide shared connection, so it is only unreferenced at the end, never
  // closed.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // Returns null on any failure, which the callers below treat as "not found". Each question waits
  // at most 500 ms, so the two together wait about a second at worst.
  auto ask = [&](const char* method, GVariant* args) -> GVariant* {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &err);
    if (err) g_error_free(err);
    return reply;
  };
  bool found = false;
  if (GVariant* reply = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"))) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    found = owned;
    g_variant_unref(reply);
  }
  // A service that is not running yet still counts if the bus can start it, as the first call to
  // it would do.
  if (!found) {
    if (GVariant* reply = ask("ListActivatableNames", nullptr)) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &iter);
      // "&s" borrows each name from the reply, so the reply is released only after the loop.
      while (g_variant_iter_loop(iter, "&s", &name))
        if (g_strcmp0(name, "org.freedesktop.secrets") == 0) found = true;
      g_variant_iter_free(iter);
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  return found;
}

}  // namespace

// Null means that no Secret Service can be reached, so callers must check the result. The limit
// applies to each later store call, not to this probe.
std::unique_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds call_limit) {
  if (!secret_service_reachable()) return nullptr;
  return std::make_unique<SecretServiceStore>(call_limit);
}

}  // namespace vextrel
