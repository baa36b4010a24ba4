// The portable half of the macOS keychain: running the `security` tool with a
// deadline and reading what it printed. keychain_mac.cc only names the tool;
// every decision lives here and is tested on every system against stand-in
// scripts.
//
// `security find-generic-password -s SERVICE -a ACCOUNT -g` prints the item's
// attributes on standard output and the secret on standard error as one line
// "password: ...": `"text"` when every byte is printable ASCII, `0xHEX  "..."`
// (the bytes in hexadecimal, then an escaped rendering) otherwise, nothing
// after the colon for an empty secret. The hex form is what a UTF-8 or binary
// secret looks like; it is decoded back into the bytes. (`-w` prints the same
// hex without a marker, so a secret that is itself a hex string could not be
// told from it; `-g` keeps the two apart.) Exit status 44 means "no such
// item"; any other failure carries the tool's standard error. A locked
// keychain makes the tool wait for a password prompt forever: every run has a
// deadline, and the tool's standard input is closed so that it cannot read a
// password from the terminal either.
//
// Thread safety: the functions share nothing; SecurityToolKeychain is safe
// for concurrent use (each Get runs its own process).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/command.h"
#include "base/error.h"
#include "parleyd/keychain/keychain.h"

namespace parleyd::keychain {

inline constexpr int kSecurityItemNotFound = 44;
inline constexpr auto kSecurityTimeout = std::chrono::seconds(10);

// The secret from the tool's standard error (the "password: " line), or an
// error when there is no such line or its form is not one of the above.
base::Result<std::string> ParsePasswordLine(std::string_view stderr_text);

// The outcome of one finished run: the secret, no value (status 44), or an
// error "security: <status>: <stderr, trimmed>".
base::Result<std::optional<std::string>> InterpretSecurityRun(const base::CommandResult& run);

class SecurityToolKeychain : public Keychain {
 public:
  explicit SecurityToolKeychain(std::string program = "/usr/bin/security",
                                std::chrono::steady_clock::duration timeout = kSecurityTimeout)
      : program_(std::move(program)), timeout_(timeout) {}
  // Errors also: "security: timed out after <duration> (is the keychain locked?)".
  base::Result<std::optional<std::string>> Get(const std::string& service, const std::string& account) override;

 private:
  const std::string program_;
  const std::chrono::steady_clock::duration timeout_;
};

}  // namespace parleyd::keychain
