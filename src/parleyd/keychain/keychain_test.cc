#include "parleyd/keychain/keychain.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/line_reader.h"
#include "base/process.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// GLib's own worker threads ("gdbus", "pool") and slice allocator are not
// instrumented; their internal hand-offs look like races to the sanitizer.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\nrace:libsecret-1.so\n";
}
#endif
#endif

namespace parleyd::keychain {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MapKeychain, ValuesMissingEntriesAndFailures) {
  MapKeychain kc;
  kc.Set("svc", "a", "1");
  kc.Fail("svc", "b", base::Error::New("locked"));
  auto a = kc.Get("svc", "a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->value_or(""), "1");
  auto missing = kc.Get("other", "a");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(kc.Get("svc", "b").error().message(), "locked");
}

#if !defined(__APPLE__)

// Without a session bus there is no keychain: empty, no error, no waiting.
TEST(SystemKeychain, HeadlessMachineIsEmpty) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv display("DISPLAY", std::nullopt);
  auto start = std::chrono::steady_clock::now();
  for (const char* account : {"feishu_app_id", "telegram_bot_token"}) {
    auto v = System()->Get("orlix-parleyd", account);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_FALSE(v->has_value());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
#ifdef PARLEY_HAVE_LIBSECRET
  // libsecret (and GLib with it) is loaded at the first real lookup only.
  EXPECT_EQ(dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr) << "libsecret loaded without a bus";
  EXPECT_EQ(dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr) << "GLib loaded without a bus";
#endif
}

#ifdef PARLEY_HAVE_LIBSECRET
// A session bus on which no Secret Service exists also reads as empty.
TEST(SystemKeychain, BusWithoutSecretServiceIsEmpty) {
  base::SpawnOptions opts;
  opts.program = "dbus-daemon";
  opts.args = {"--session", "--nofork", "--print-address=1"};
  opts.stdin_mode = base::Stdio::kNull;
  opts.stderr_mode = base::Stdio::kNull;
  auto daemon = base::Process::Spawn(opts);
  if (!daemon.ok()) GTEST_SKIP() << "dbus-daemon unavailable: " << daemon.error().message();
  base::LineReader out((*daemon)->stdout_fd(), 4096);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto address = out.ReadLine(ctx);
  cancel();
  ASSERT_TRUE(address.ok()) << address.error().message();
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", *address);
    auto v = System()->Get("orlix-parleyd", "discord_bot_token");
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_FALSE(v->has_value());
    // The lookup really went through libsecret, loaded on demand.
    EXPECT_NE(dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
  (*daemon)->Signal(SIGTERM);
  (*daemon)->WaitFor(10s);
}
#endif  // PARLEY_HAVE_LIBSECRET

#endif  // !__APPLE__

}  // namespace
}  // namespace parleyd::keychain
