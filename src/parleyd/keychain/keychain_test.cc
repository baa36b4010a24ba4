#include "parleyd/keychain/keychain.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/line_reader.h"
#include "base/process.h"
#include "parleyd/keychain/security_tool.h"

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


// What `security find-generic-password -g` writes on standard error, and the
// secret read from it.
TEST(SecurityTool, PasswordLineForms) {
  struct Case {
    const char* name;
    std::string stderr_text;
    std::optional<std::string> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"printable", "password: \"s3cret\"\n", "s3cret"},
      {"quotes inside", "password: \"a\"b\"\n", "a\"b"},
      // A hex-looking ASCII secret stays as it is: it comes quoted.
      {"hex-looking ascii", "password: \"deadbeef\"\n", "deadbeef"},
      {"utf-8 as hex", "password: 0xE4BDA0E5A5BD  \"\\344\\275\\240\\345\\245\\275\"\n", "\xe4\xbd\xa0\xe5\xa5\xbd"},
      {"lower-case hex", "password: 0x0a41  \"\\012A\"\n", "\nA"},
      {"after other lines", "keychain: \"/Users/a/login.keychain-db\"\npassword: \"x\"\n", "x"},
      {"empty secret", "password: \n", ""},
      {"no line", "something else\n", std::nullopt},
      {"odd hex", "password: 0xABC  \"?\"\n", std::nullopt},
      {"bad hex", "password: 0xZZ  \"?\"\n", std::nullopt},
      {"unquoted", "password: plain\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParsePasswordLine(c.stderr_text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.ok()) << c.name;
    }
  }
}

// SecurityToolKeychain against stand-in `security` programs.
class SecurityToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/security-tool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Tool(const std::string& body) {
    const std::string p = dir_ + "/security";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    EXPECT_EQ(chmod(p.c_str(), 0755), 0);
    return p;
  }
  std::string dir_;
};

TEST_F(SecurityToolTest, ReadsTheSecretAndPassesServiceAndAccount) {
  SecurityToolKeychain kc(Tool(R"sh(echo 'attributes: ...'; printf 'password: 0x%s  "..."\n' \
    "$(printf '%s|%s|%s' "$1" "$3" "$5" | od -An -tx1 | tr -d ' \n')" >&2)sh"));
  auto v = kc.Get("orlix-parleyd", "telegram_bot_token");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->value_or("<none>"), "find-generic-password|orlix-parleyd|telegram_bot_token");
}

TEST_F(SecurityToolTest, MissingItemAndFailures) {
  auto missing = SecurityToolKeychain(Tool("echo 'security: SecKeychainSearchCopyNext: The specified item could "
                                           "not be found in the keychain.' >&2; exit 44"))
                     .Get("s", "a");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  auto denied = SecurityToolKeychain(Tool("echo 'security: SecKeychainItemCopyContent: User interaction is not "
                                          "allowed.' >&2; exit 36"))
                    .Get("s", "a");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(),
            "security: exit status 36: security: SecKeychainItemCopyContent: User interaction is not allowed.");

  // Standard input is closed: the tool cannot wait for a typed password.
  auto no_stdin = SecurityToolKeychain(Tool("if read x; then echo 'password: \"typed\"' >&2; else "
                                            "echo 'password: \"closed\"' >&2; fi"))
                      .Get("s", "a");
  ASSERT_TRUE(no_stdin.ok()) << no_stdin.error().message();
  EXPECT_EQ(no_stdin->value_or(""), "closed");
}

// A locked keychain shows a prompt and the tool waits forever: the run ends
// at its deadline with an error that says so.
TEST_F(SecurityToolTest, HangingToolTimesOut) {
  SecurityToolKeychain kc(Tool("exec sleep 600"), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto v = kc.Get("s", "a");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "security: timed out after 300ms (is the keychain locked?)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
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
  (void)(*daemon)->Signal(SIGTERM);
  (*daemon)->WaitFor(10s);
}
#endif  // PARLEY_HAVE_LIBSECRET

#endif  // !__APPLE__

}  // namespace
}  // namespace parleyd::keychain
