// The Linux keychain: the freedesktop Secret Service through libsecret. The
// library (and GLib with it) is loaded with dlopen at the first lookup, so
// commands that never read the keychain (`parleyd host`, `parleyd version`)
// do not pay for loading it; a machine without libsecret counts as having an
// empty keychain. Lookups run on a helper thread with a time limit so that a
// misbehaving bus can never hang the caller.
#if !defined(__APPLE__)

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "parleyd/keychain/keychain.h"

#ifdef PARLEY_HAVE_LIBSECRET
#include <dlfcn.h>
// Declarations only: nothing of libsecret or GLib is linked.
#include <libsecret/secret.h>
#endif

namespace parleyd::keychain {

namespace {

class EmptyKeychain : public Keychain {
 public:
  base::Result<std::optional<std::string>> Get(const std::string&, const std::string&) override {
    return std::optional<std::string>();
  }
};

#ifdef PARLEY_HAVE_LIBSECRET

constexpr auto kLookupLimit = std::chrono::seconds(5);

// The entry points used, resolved from the loaded library (GLib's come along
// as its dependencies).
struct secretLib {
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_dbus_error_quark) dbus_error_quark = nullptr;
};

template <typename Fn>
bool resolve(void* handle, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(::dlsym(handle, name));
  return *out != nullptr;
}

// Loads libsecret once; null when it is missing or incomplete. The library
// stays loaded for the life of the process (GLib cannot be unloaded safely).
const secretLib* loadSecretLib() {
  static const secretLib* lib = []() -> const secretLib* {
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto* l = new secretLib;
    if (!resolve(handle, "secret_password_lookup_sync", &l->lookup) ||
        !resolve(handle, "secret_password_free", &l->password_free) ||
        !resolve(handle, "g_cancellable_new", &l->cancellable_new) ||
        !resolve(handle, "g_cancellable_cancel", &l->cancellable_cancel) ||
        !resolve(handle, "g_object_unref", &l->object_unref) ||
        !resolve(handle, "g_error_free", &l->error_free) ||
        !resolve(handle, "g_dbus_error_quark", &l->dbus_error_quark)) {
      delete l;
      return nullptr;
    }
    return l;
  }();
  return lib;
}

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// True for errors that mean "no Secret Service on this bus at all".
bool NoServiceAtAll(const secretLib& lib, const GError* e) {
  if (e->domain != lib.dbus_error_quark()) return false;
  return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER;
}

class SecretServiceKeychain : public Keychain {
 public:
  base::Result<std::optional<std::string>> Get(const std::string& service, const std::string& account) override {
    // Without a session bus there is no Secret Service, and letting GIO try to
    // autolaunch one could block a headless machine.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') return std::optional<std::string>();
    const secretLib* lib = loadSecretLib();
    if (lib == nullptr) return std::optional<std::string>();

    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    GCancellable* cancel = lib->cancellable_new();
    gchar* value = nullptr;
    GError* error = nullptr;
    std::thread worker([&, shared] {
      value = lib->lookup(Schema(), cancel, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
      std::lock_guard<std::mutex> l(shared->mu);
      shared->done = true;
      shared->cv.notify_all();
    });
    bool timed_out = false;
    {
      std::unique_lock<std::mutex> l(shared->mu);
      if (!shared->cv.wait_for(l, kLookupLimit, [&] { return shared->done; })) {
        timed_out = true;
        lib->cancellable_cancel(cancel);
      }
    }
    worker.join();
    lib->object_unref(cancel);

    if (error != nullptr) {
      base::Error out;
      if (timed_out) {
        out = base::Error::New("secret service lookup timed out");
      } else if (!NoServiceAtAll(*lib, error)) {
        out = base::Error::New(std::string("secret service: ") + error->message);
      }
      lib->error_free(error);
      if (value != nullptr) lib->password_free(value);
      if (out) return out;
      return std::optional<std::string>();
    }
    if (value == nullptr) return std::optional<std::string>();
    std::string v(value);
    lib->password_free(value);
    return std::optional<std::string>(std::move(v));
  }
};

#endif  // PARLEY_HAVE_LIBSECRET

}  // namespace

std::shared_ptr<Keychain> System() {
#ifdef PARLEY_HAVE_LIBSECRET
  return std::make_shared<SecretServiceKeychain>();
#else
  return std::make_shared<EmptyKeychain>();
#endif
}

}  // namespace parleyd::keychain

#endif  // !__APPLE__
