// The Linux keychain: the freedesktop Secret Service through libsecret, when
// the build found it. Lookups run on a helper thread with a time limit so that
// a misbehaving bus can never hang the caller.
#if !defined(__APPLE__)

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "parleyd/keychain/keychain.h"

#ifdef PARLEY_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace parleyd::keychain {

namespace {

#ifndef PARLEY_HAVE_LIBSECRET

class EmptyKeychain : public Keychain {
 public:
  base::Result<std::optional<std::string>> Get(const std::string&, const std::string&) override {
    return std::optional<std::string>();
  }
};

#else

constexpr auto kLookupLimit = std::chrono::seconds(5);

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
bool NoServiceAtAll(const GError* e) {
  if (e->domain != G_DBUS_ERROR) return false;
  return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER;
}

class SecretServiceKeychain : public Keychain {
 public:
  base::Result<std::optional<std::string>> Get(const std::string& service, const std::string& account) override {
    // Without a session bus there is no Secret Service, and letting GIO try to
    // autolaunch one could block a headless machine.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') return std::optional<std::string>();

    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    GCancellable* cancel = g_cancellable_new();
    gchar* value = nullptr;
    GError* error = nullptr;
    std::thread worker([&, shared] {
      value = secret_password_lookup_sync(Schema(), cancel, &error, "service", service.c_str(), "account",
                                          account.c_str(), nullptr);
      std::lock_guard<std::mutex> l(shared->mu);
      shared->done = true;
      shared->cv.notify_all();
    });
    bool timed_out = false;
    {
      std::unique_lock<std::mutex> l(shared->mu);
      if (!shared->cv.wait_for(l, kLookupLimit, [&] { return shared->done; })) {
        timed_out = true;
        g_cancellable_cancel(cancel);
      }
    }
    worker.join();
    g_object_unref(cancel);

    if (error != nullptr) {
      base::Error out;
      if (timed_out) {
        out = base::Error::New("secret service lookup timed out");
      } else if (!NoServiceAtAll(error)) {
        out = base::Error::New(std::string("secret service: ") + error->message);
      }
      g_error_free(error);
      if (value != nullptr) secret_password_free(value);
      if (out) return out;
      return std::optional<std::string>();
    }
    if (value == nullptr) return std::optional<std::string>();
    std::string v(value);
    secret_password_free(value);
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
