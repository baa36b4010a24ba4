#include "parleyd/hostclient/agent_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/text.h"

namespace parleyd::hostclient {

namespace {

using namespace std::chrono_literals;

constexpr size_t kStderrTail = 2048;
// The stderr buffer keeps at most this much; only the last kStderrTail bytes
// are ever shown.
constexpr size_t kStderrKeep = 4 * kStderrTail;
constexpr auto kReaderGrace = 2s;
constexpr auto kFailedHandshakeGrace = 2s;

}  // namespace

void ApplyTimeoutDefaults(AgentProcessOptions* opts) {
  if (opts->HandshakeTimeout.count() == 0) opts->HandshakeTimeout = 30s;
  if (opts->CloseTimeout.count() == 0) opts->CloseTimeout = 5s;
}

AgentProcess::AgentProcess(std::string prefix, bool kill_group)
    : prefix_(std::move(prefix)), killGroup_(kill_group), exitCallbacks_(base::CallbackList::Create()) {
  std::tie(abandonCtx_, abandon_) = base::WithCancel(base::Background());
  std::tie(readCtx_, stopRead_) = base::WithCancel(abandonCtx_);
}

AgentProcess::~AgentProcess() { Stop(); }

base::Error AgentProcess::SpawnFailure(const std::string& prefix, const std::string& bin, const base::Error& cause) {
  return MakeFailure("process_spawn_failed", "startup", "retry_safe",
                     prefix + "spawn coding-agent (" + bin + "): " + cause.message(), cause);
}

base::Result<std::unique_ptr<base::Process>> AgentProcess::Spawn(const base::Ctx& ctx, const std::string& prefix,
                                                                 const AgentProcessOptions& opts,
                                                                 std::vector<std::string> args,
                                                                 const std::string& cwd) {
  if (ctx->Done()) return SpawnFailure(prefix, opts.Bin, ctx->Err());
  base::SpawnOptions so;
  so.program = opts.Bin;
  so.args = std::move(args);
  so.dir = cwd;
  for (const auto& name : opts.DropEnv) {
    if (!opts.ExtraEnv.count(name)) so.env_remove.push_back(name);
  }
  for (const auto& [name, value] : opts.ExtraEnv) so.env_overrides.emplace_back(name, value);
  so.stdin_mode = base::Stdio::kPipe;
  so.stdout_mode = base::Stdio::kPipe;
  so.stderr_mode = base::Stdio::kPipe;
  so.new_process_group = true;
  base::Result<std::unique_ptr<base::Process>> proc = base::Process::Spawn(so);
  if (!proc.ok()) return SpawnFailure(prefix, opts.Bin, proc.error());
  return proc;
}

void AgentProcess::Start(std::unique_ptr<base::Process> proc, std::function<void(const base::Ctx& read_ctx)> read,
                         std::function<void()> on_exit) {
  proc_ = std::move(proc);
  onExit_ = std::move(on_exit);
  stdin_ = std::make_unique<local::StdinWriter>(proc_.get());
  if (proc_->stderr_fd() >= 0) (void)base::SetNonBlocking(proc_->stderr_fd(), true);
  exitSub_ = proc_->OnExit([this] { exitWake_.Wake(); });
  reader_ = std::thread([this, read = std::move(read)] {
    read(readCtx_);
    readerDone_.store(true);
    readerDoneWake_.Wake();
  });
  waiter_ = std::thread([this] { waitLoop(); });
}

void AgentProcess::Stop() {
  abandon_();
  abandonWake_.Wake();
  if (proc_ && !proc_->Exited()) kill();
  if (waiter_.joinable()) waiter_.join();
  if (reader_.joinable()) reader_.join();
  exitSub_.Reset();
}

void AgentProcess::kill() { (void)(killGroup_ ? proc_->SignalGroup(SIGKILL) : proc_->Signal(SIGKILL)); }

bool AgentProcess::Exited() {
  std::lock_guard<std::mutex> lock(exitMu_);
  return exited_;
}

base::Subscription AgentProcess::OnExitRecorded(std::function<void()> fn) { return exitCallbacks_->Add(std::move(fn)); }

std::string AgentProcess::StderrTail() {
  std::lock_guard<std::mutex> lock(stderrMu_);
  if (stderrTotal_ <= kStderrTail) return stderrBuf_;
  return "..." + stderrBuf_.substr(stderrBuf_.size() - kStderrTail);
}

void AgentProcess::SettleAfterBrokenPipe() {
  if (proc_->WaitFor(kFailedHandshakeGrace)) waitRecorded(kReaderGrace + 500ms);
}

void AgentProcess::AbandonAfterFailedHandshake(bool kill_now) {
  stdin_->Close(nullptr, "");
  if (kill_now || !proc_->WaitFor(kFailedHandshakeGrace)) {
    kill();
    (void)proc_->Wait(base::Background());
  }
}

AgentProcess::Ending AgentProcess::WaitOrKill(base::Clock::time_point deadline) {
  Ending end;
  end.status = proc_->WaitFor(deadline - base::Clock::now());
  if (!end.status) {
    kill();
    base::Result<base::ExitStatus> st = proc_->Wait(base::Background());
    if (st.ok()) end.status = *st;
    end.killed = true;
  }
  return end;
}

base::Error AgentProcess::FinishClose(base::Clock::time_point deadline, std::chrono::nanoseconds close_timeout,
                                      const std::function<void()>& mark_closed) {
  Ending end = WaitOrKill(deadline);
  mark_closed();
  return CloseResult(end, close_timeout);
}

base::Error AgentProcess::HandshakeFailure(const base::Error& cause, bool timed_out, std::chrono::nanoseconds timeout) {
  if (Exited()) {
    return MakeFailure("process_exited", "startup", "retry_safe",
                       prefix_ + "subprocess exited during handshake: " + StderrTail(), cause);
  }
  if (timed_out) {
    std::string tail = StderrTail();
    std::string msg = prefix_ + "handshake timed out after " + base::FormatDuration(timeout);
    if (!tail.empty()) msg += "; subprocess stderr: " + tail;
    return MakeFailure("handshake_timeout", "startup", "retry_safe", msg, cause);
  }
  return MakeFailure("command_failed", "startup", "retry_safe", prefix_ + "handshake failed: " + cause.message(),
                     cause);
}

base::Error AgentProcess::ExitedBeforeResponse(const FailurePhase& phase, const std::string& what) {
  return MakeFailure("process_exited", phase, "restart_session",
                     prefix_ + "subprocess exited before response (" + what + "): " + StderrTail());
}

base::Error AgentProcess::CloseResult(const Ending& end, std::chrono::nanoseconds close_timeout) {
  if (end.killed) {
    return MakeFailure("shutdown_timeout", "shutdown", "restart_session",
                       prefix_ + "shutdown timed out after " + base::FormatDuration(close_timeout));
  }
  if (end.status && end.status->success()) return base::Error();
  // Let the waiter take in the last of the agent's standard error first.
  waitRecorded(kReaderGrace + 500ms);
  return MakeFailure("process_exited", "shutdown", "restart_session",
                     prefix_ + "subprocess exited non-zero: " + StderrTail());
}

void AgentProcess::waitRecorded(std::chrono::nanoseconds limit) {
  base::Waiter waiter;
  base::Subscription sub = exitCallbacks_->Add(waiter.Waker());
  const auto until = base::Clock::now() + limit;
  while (!Exited()) {
    if (!waiter.Wait(until)) return;
  }
}

// Reads what standard error has now; false at its end.
bool AgentProcess::drainStderr(int fd, int max_reads) {
  char buf[4096];
  for (int i = 0; i < max_reads; i++) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::lock_guard<std::mutex> lock(stderrMu_);
      stderrBuf_.append(buf, static_cast<size_t>(n));
      stderrTotal_ += static_cast<size_t>(n);
      if (stderrBuf_.size() > kStderrKeep) stderrBuf_.erase(0, stderrBuf_.size() - kStderrTail);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

// The waiter: drains standard error until the process exits, gives the
// reader its grace period, stops it through its context if it is still
// blocked (a grandchild may hold the output open), then records the exit.
void AgentProcess::waitLoop() {
  const int errFd = proc_->stderr_fd();
  bool errOpen = errFd >= 0;
  while (!proc_->Exited()) {
    pollfd fds[3] = {{exitWake_.fd(), POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}, {abandonWake_.fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (errOpen && fds[1].revents != 0) errOpen = drainStderr(errFd, 1);
    if (abandonWake_.woken()) {
      (void)proc_->Wait(base::Background());  // killed by Stop
      break;
    }
  }
  const auto graceEnd = base::Clock::now() + kReaderGrace;
  while (!readerDone_.load() && !abandonWake_.woken()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - base::Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[3] = {{readerDoneWake_.fd(), POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}, {abandonWake_.fd(), POLLIN, 0}};
    int r = ::poll(fds, 3, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno != EINTR) break;
    if (errOpen && fds[1].revents != 0) errOpen = drainStderr(errFd, 1);
  }
  if (!readerDone_.load()) stopRead_();
  if (errOpen) drainStderr(errFd, 64);
  {
    std::lock_guard<std::mutex> lock(exitMu_);
    exited_ = true;
  }
  exitCallbacks_->InvokeAll(false);
  if (onExit_) onExit_();
}

}  // namespace parleyd::hostclient
