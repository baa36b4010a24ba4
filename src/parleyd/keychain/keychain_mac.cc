// The macOS keychain, read through the `security` tool: generic passwords by
// service and account. Exit status 44 means "no such item".
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "parleyd/keychain/keychain.h"

namespace parleyd::keychain {

namespace {

constexpr int kItemNotFound = 44;

class SecurityToolKeychain : public Keychain {
 public:
  base::Result<std::optional<std::string>> Get(const std::string& service, const std::string& account) override {
    base::SpawnOptions opts;
    opts.program = "/usr/bin/security";
    opts.args = {"find-generic-password", "-s", service, "-a", account, "-w"};
    opts.stdin_mode = base::Stdio::kNull;
    opts.stderr_mode = base::Stdio::kNull;
    auto proc = base::Process::Spawn(opts);
    if (!proc.ok()) return base::Error::Wrap("security", proc.error());
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read((*proc)->stdout_fd(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    auto status = (*proc)->Wait(base::Background());
    if (!status.ok()) return base::Error::Wrap("security", status.error());
    if (status->code == kItemNotFound) return std::optional<std::string>();
    if (!status->success()) return base::Error::New("security: " + status->String());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return std::optional<std::string>(std::move(out));
  }
};

}  // namespace

std::shared_ptr<Keychain> System() { return std::make_shared<SecurityToolKeychain>(); }

}  // namespace parleyd::keychain
