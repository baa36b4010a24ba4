#include "parleyd/transport/signal/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/fd.h"
#include "base/text.h"
#include "parleyd/httpx/httpx.h"
#include "parleyd/transport/signal/rpc.h"

namespace parleyd::signalcli {

namespace {

using base::Error;

constexpr size_t kStderrKeep = 8192;
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr auto kProbePause = std::chrono::milliseconds(250);
constexpr auto kStopGrace = std::chrono::seconds(5);

}  // namespace

base::Result<int> freeLoopbackPort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::SysError("listen tcp 127.0.0.1:0", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
    return base::SysError("listen tcp 127.0.0.1:0", errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::SysError("listen tcp 127.0.0.1:0", errno);
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

Daemon::~Daemon() {
  Stop();
  if (err_reader_) err_reader_->Interrupt();
  if (pump_.joinable()) pump_.join();
  // The process's waiter runs the exit callback; ending the process object
  // first joins it, so the callback never sees a half-destroyed daemon.
  proc_.reset();
  exit_sub_ = base::Subscription();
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
    if (!done_->WaitFor(kStopGrace)) (void)proc_->Signal(SIGKILL);
  });
}

Error Daemon::waitReady(const base::Ctx& ctx, std::chrono::milliseconds timeout) {
  const auto deadline = base::Clock::now() + timeout;
  httpx::Client http(httpx::ClientOptions{.timeout = kProbeTimeout});
  std::atomic<int64_t> ids{0};
  for (;;) {
    auto probe = rpcCall(http, ctx, endpoint_, ids, "ready", "version", base::OJson::object());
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
  auto port = freeLoopbackPort();
  if (!port.ok()) return Error::Wrap("signal daemon", port.error());
  const std::string listen = "127.0.0.1:" + std::to_string(*port);

  std::shared_ptr<Daemon> d(new Daemon());
  d->bin_ = *bin;
  d->endpoint_ = "http://" + listen;
  std::tie(d->done_, d->fire_done_) = base::WithCancel(base::Background());

  base::SpawnOptions so;
  so.program = *bin;
  so.args = globalArgs({*bin, config_dir, proxy_url});
  if (!account.empty()) {
    so.args.push_back("-a");
    so.args.push_back(account);
  }
  for (const char* a : {"daemon", "--http"}) so.args.push_back(a);
  so.args.push_back(listen);
  so.stdin_mode = base::Stdio::kNull;
  so.stdout_mode = base::Stdio::kNull;
  auto proc = base::Process::Spawn(so);
  if (!proc.ok()) return Error::Wrap("signal daemon: start " + *bin, proc.error());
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
  if (log) log("info", "signal-cli daemon ready", base::Json{{"endpoint", d->endpoint_}, {"bin", d->bin_}});
  return d;
}

}  // namespace parleyd::signalcli
