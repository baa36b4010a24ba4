#include "testing/host_harness/host_process.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/fd.h"
#include "base/json.h"

namespace parleyd::hosttest {

HostProcess::~HostProcess() {
  if (proc_ && !proc_->Exited()) {
    (void)proc_->SignalGroup(SIGKILL);
    (void)proc_->WaitFor(std::chrono::seconds(10));
  }
  Join();
  if (err_.joinable()) err_.join();
  std::error_code ec;
  if (!cwd_.empty()) std::filesystem::remove_all(cwd_, ec);
}

bool HostProcess::Start(const std::string& bin, std::vector<std::pair<std::string, std::string>> env) {
  char tmpl[] = "/tmp/parleyd-host-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  cwd_ = tmpl;
  base::SpawnOptions o;
  o.program = bin;
  o.args = {"host"};
  o.env_overrides = std::move(env);
  auto p = base::Process::Spawn(o);
  if (!p.ok()) return false;
  proc_ = std::move(*p);
  Collect(proc_->stdout_fd());
  err_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(proc_->stderr_fd(), buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(mu_);
      stderr_.append(buf, size_t(n));
    }
  });
  return true;
}

std::string HostProcess::Init(const std::string& members) const {
  std::string s = R"({"type":"init","conversationCwd":)" + base::Json(cwd_).dump();
  if (!members.empty()) s += "," + members;
  return s + "}";
}

bool HostProcess::Send(const std::string& line) {
  return !base::WriteAll(proc_->stdin_fd(), line + "\n", base::Background());
}

base::ExitStatus HostProcess::Wait(std::chrono::seconds limit) {
  auto st = proc_->WaitFor(limit);
  if (!st) {
    (void)proc_->SignalGroup(SIGKILL);
    st = proc_->WaitFor(std::chrono::seconds(10));
  }
  Join();
  if (err_.joinable()) err_.join();
  return st.value_or(base::ExitStatus{});
}

std::string HostProcess::Stderr() {
  std::lock_guard<std::mutex> l(mu_);
  return stderr_;
}

}  // namespace parleyd::hosttest
