// HostProcess drives the real `parleyd host` program for end-to-end tests and
// benchmarks: it writes frames to the program's standard input and collects
// the events of its standard output (parsed) and its standard error (text).
// Header-only; used only by tests and benchmarks.
//
// Thread safety: Send/CloseStdin/Wait from the test thread; the collectors run
// on threads of their own and every accessor takes the object's lock.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"

namespace parleyd::cmd::e2e {

class HostProcess {
 public:
  HostProcess() = default;
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    if (proc_ && !proc_->Exited()) {
      (void)proc_->SignalGroup(SIGKILL);
      (void)proc_->WaitFor(std::chrono::seconds(10));
    }
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
    std::error_code ec;
    if (!cwd_.empty()) std::filesystem::remove_all(cwd_, ec);
  }

  // Starts `<bin dir>/parleyd host`; the conversation directory is a fresh
  // temporary directory.
  bool Start(const std::string& bin = std::string(PARLEY_BIN_DIR) + "/parleyd",
             std::vector<std::pair<std::string, std::string>> env = {}) {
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
    out_ = std::thread([this] {
      base::LineReader lr(proc_->stdout_fd(), 1 << 20);
      for (;;) {
        auto line = lr.ReadLine(base::Background());
        if (!line.ok()) break;
        auto j = base::ParseJSON(*line);
        std::lock_guard<std::mutex> l(mu_);
        raw_.push_back(*line);
        events_.push_back(j.ok() ? *j : base::Json());
        cv_.notify_all();
      }
    });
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

  const std::string& Cwd() const { return cwd_; }
  base::Process* Proc() { return proc_.get(); }

  // An init frame in the temporary conversation directory with the given
  // extra members (JSON text without braces).
  std::string Init(const std::string& members) const {
    std::string s = R"({"type":"init","conversationCwd":)" + base::Json(cwd_).dump();
    if (!members.empty()) s += "," + members;
    return s + "}";
  }

  bool Send(const std::string& line) {
    return !base::WriteAll(proc_->stdin_fd(), line + "\n", base::Background());
  }
  void CloseStdin() { proc_->CloseStdin(); }

  base::ExitStatus Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto st = proc_->WaitFor(limit);
    if (!st) {
      (void)proc_->SignalGroup(SIGKILL);
      st = proc_->WaitFor(std::chrono::seconds(10));
    }
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
    return st.value_or(base::ExitStatus{});
  }

  static std::string Label(const base::Json& e) {
    if (!e.is_object()) return "<unparsable>";
    std::string type = e.value("type", "");
    if (type == "ready") return "ready:" + e.value("transport", "");
    if (type == "status") return "status:" + e.value("transport", "");
    if (type == "log") return "log:" + e.value("level", "") + ":" + e.value("msg", "");
    return type;
  }
  std::vector<std::string> Labels() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(Label(e));
    return out;
  }
  std::vector<std::string> RawLines() {
    std::lock_guard<std::mutex> l(mu_);
    return raw_;
  }
  std::string Stderr() {
    std::lock_guard<std::mutex> l(mu_);
    return stderr_;
  }
  // The nth event with this label (waits up to `limit`); null when none came.
  base::Json WaitEvent(const std::string& label, size_t nth = 1,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(mu_);
    base::Json found;
    cv_.wait_for(l, limit, [&] {
      size_t seen = 0;
      for (const auto& e : events_) {
        if (Label(e) == label && ++seen == nth) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::string cwd_;
  std::unique_ptr<base::Process> proc_;
  std::thread out_, err_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Json> events_;
  std::vector<std::string> raw_;
  std::string stderr_;
};

}  // namespace parleyd::cmd::e2e
