#include "parleyd/transport/signal/daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>

#include "base/fd.h"
#include "base/text.h"
#include "base/path.h"
#include "parleyd/transport/signal/rpc.h"

namespace parleyd::signalcli {

namespace {

using base::Error;

constexpr size_t kStderrKeep = 8192;
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr auto kProbePause = std::chrono::milliseconds(250);
constexpr auto kStopGrace = std::chrono::seconds(5);

}  // namespace

base::Result<std::string> makeSocketDir() {
  std::string base_dir = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t) base_dir = t;
  // A unix socket name holds at most 107 bytes.
  if (base_dir.size() > 60) base_dir = "/tmp";
  std::string tmpl = base::Join(base_dir, "parley-signal-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return base::SysError("mkdtemp " + tmpl, errno);
  if (::chmod(tmpl.c_str(), 0700) != 0) return base::SysError("chmod " + tmpl, errno);
  return tmpl;
}

Daemon::~Daemon() {
  Stop();
  if (err_reader_) err_reader_->Interrupt();
  if (pump_.joinable()) pump_.join();
  // The process's waiter runs the exit callback; ending the process object
  // first joins it, so the callback never sees a half-destroyed daemon.
  proc_.reset();
  exit_sub_ = base::Subscription();
  removeSocketDir();
}

void Daemon::removeSocketDir() {
  if (socket_dir_.empty()) return;
  ::unlink(socket_path_.c_str());
  ::rmdir(socket_dir_.c_str());
}

std::optional<std::string> Daemon::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exit_err_;
}

std::string Daemon::stderrTail() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

void Daemon::Stop() {
  std::call_once(stop_once_, [this] {
    if (!proc_) return;
    if (proc_->SignalGroup(SIGTERM)) (void)proc_->Signal(SIGTERM);
    if (!done_->WaitFor(kStopGrace)) {
      (void)proc_->Signal(SIGKILL);
      done_->Wait();
    }
    removeSocketDir();
  });
}

Error Daemon::waitReady(const base::Ctx& ctx, std::chrono::milliseconds timeout) {
  const auto deadline = base::Clock::now() + timeout;
  std::atomic<int64_t> ids{0};
  for (;;) {
    auto probe = socketCall(ctx, socket_path_, ids, "ready", "version", base::OJson::object(),
                            std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout));
    if (probe.ok()) return Error();
    // The pause ends early when the caller gives up or the process exits.
    auto [pause, cancel] = base::WithTimeout(ctx, kProbePause);
    base::Subscription on_exit = done_->OnCancel(cancel);
    pause->Wait();
    cancel();
    if (ctx->Done()) return ctx->Err();
    if (done_->Done()) {
      return Error::New("signal daemon: exited during startup: " + Err().value_or("<nil>") + " (" +
                        tail(stderrTail()) + ")");
    }
    if (base::Clock::now() >= deadline) {
      return Error::New("signal daemon: not ready after " + base::FormatDuration(timeout) + " (" +
                        tail(stderrTail()) + ")");
    }
  }
}

base::Result<std::shared_ptr<Daemon>> StartDaemon(const base::Ctx& ctx, const std::string& path,
                                                  const std::string& config_dir, const std::string& proxy_url,
                                                  const std::string& account, std::chrono::milliseconds ready_timeout,
                                                  const LogOp& log) {
  auto bin = DiscoverCLI(path);
  if (!bin.ok()) return bin.error();
  auto dir = makeSocketDir();
  if (!dir.ok()) return Error::Wrap("signal daemon", dir.error());

  std::shared_ptr<Daemon> d(new Daemon());
  d->bin_ = *bin;
  d->socket_dir_ = *dir;
  d->socket_path_ = base::Join(*dir, "signal-cli.sock");
  d->endpoint_ = "unix:" + d->socket_path_;
  std::tie(d->done_, d->fire_done_) = base::WithCancel(base::Background());

  std::vector<std::string> rest;
  if (!account.empty()) rest = {"-a", account};
  for (const char* a : {"daemon", "--socket"}) rest.push_back(a);
  rest.push_back(d->socket_path_);
  rest.push_back("--receive-mode=manual");
  rest.push_back("--no-receive-stdout");
  cliCommand cmd = commandFor(*bin, {*bin, config_dir, proxy_url}, rest);
  base::SpawnOptions so;
  so.program = *bin;
  so.args = std::move(cmd.args);
  so.env_overrides = std::move(cmd.env);
  so.stdin_mode = base::Stdio::kNull;
  so.stdout_mode = base::Stdio::kNull;
  auto proc = base::Process::Spawn(so);
  if (!proc.ok()) {
    d->removeSocketDir();
    return Error::Wrap("signal daemon: start " + *bin, proc.error());
  }
  d->proc_ = std::move(*proc);

  // The stderr pump keeps the first lines and logs each one at debug level.
  d->err_reader_ = std::make_unique<base::LineReader>(d->proc_->stderr_fd(), 256 * 1024, 4096);
  Daemon* raw = d.get();
  d->pump_ = std::thread([raw, log] {
    for (;;) {
      auto line = raw->err_reader_->ReadLine(base::Background());
      if (!line.ok()) return;
      {
        std::lock_guard<std::mutex> lock(raw->mu_);
        if (raw->stderr_.size() < kStderrKeep) raw->stderr_ += *line + "\n";
      }
      if (log && !base::TrimSpace(*line).empty()) log("debug", "signal-cli: " + *line, base::Json::object());
    }
  });
  d->exit_sub_ = d->proc_->OnExit([raw] {
    auto st = raw->proc_->Status();
    {
      std::lock_guard<std::mutex> lock(raw->mu_);
      raw->exit_err_ = (!st || st->success()) ? std::string("<nil>") : st->String();
    }
    raw->fire_done_();
  });

  std::chrono::milliseconds timeout = ready_timeout.count() > 0 ? ready_timeout : kDefaultReadyTimeout;
  if (Error e = d->waitReady(ctx, timeout)) {
    d->Stop();
    return e;
  }
  if (log) log("info", "signal-cli daemon ready", base::Json{{"endpoint", d->endpoint_}, {"socket", d->socket_path_}, {"bin", d->bin_}});
  return d;
}

}  // namespace parleyd::signalcli
