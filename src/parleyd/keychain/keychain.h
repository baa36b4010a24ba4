// Keychain reads generic passwords from the system's secret store by service
// and account: the macOS keychain through the `security` tool, the Linux
// Secret Service through libsecret. A missing entry is not an error (Get
// returns no value); real failures (a locked or denied keychain, a broken
// service) are errors. Where no secret store exists at all (a headless machine
// without a D-Bus session bus, or a bus without a Secret Service provider) the
// store counts as empty. MapKeychain is the in-memory substitute for tests.
//
// Thread safety: implementations are safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace parleyd::keychain {

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret stored for (service, account); nullopt when there is none.
  virtual base::Result<std::optional<std::string>> Get(const std::string& service, const std::string& account) = 0;
};

// The platform's keychain (never null; an always-empty one where the build
// has no keychain support).
std::shared_ptr<Keychain> System();

// In-memory keychain: values and per-account failures set by the test.
class MapKeychain : public Keychain {
 public:
  void Set(const std::string& service, const std::string& account, std::string value) {
    std::lock_guard<std::mutex> l(mu_);
    values_[{service, account}] = std::move(value);
  }
  void Fail(const std::string& service, const std::string& account, base::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    errors_[{service, account}] = std::move(err);
  }
  base::Result<std::optional<std::string>> Get(const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = errors_.find({service, account}); it != errors_.end()) return it->second;
    if (auto it = values_.find({service, account}); it != values_.end()) {
      return std::optional<std::string>(it->second);
    }
    return std::optional<std::string>();
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
  std::map<std::pair<std::string, std::string>, base::Error> errors_;
};

}  // namespace parleyd::keychain
