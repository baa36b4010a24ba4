// One signal-cli daemon run by the gateway: "signal-cli ... daemon --socket
// <dir>/signal-cli.sock --receive-mode=manual --no-receive-stdout", a
// JSON-RPC server on a unix socket inside a directory of mode 0700 that the
// gateway creates for it (so no other local user can reach it, and no TCP
// port is ever opened). Manual receive mode leaves messages on the Signal
// server until a client calls subscribeReceive, so nothing that arrives
// before the gateway listens (or while it reconnects) is lost.
//
// It starts in a process group of its own, is probed with the JSON-RPC
// method "version" until it answers, keeps its standard error (the first
// 8 KiB) and logs it at debug level, and is stopped with SIGTERM to the
// group, then SIGKILL after 5 s; the socket directory is removed then.
//
// Thread safety: every operation may be called from any thread. Stop runs its
// body once; the destructor stops the daemon and joins the stderr reader.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "parleyd/transport/signal/cli.h"

namespace parleyd::signalcli {

inline constexpr std::chrono::seconds kDefaultReadyTimeout{60};

class Daemon {
 public:
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // "unix:" + SocketPath(), for logs.
  const std::string& Endpoint() const { return endpoint_; }
  // The daemon's JSON-RPC socket.
  const std::string& SocketPath() const { return socket_path_; }
  // Done once the process has exited (after Err is set).
  const base::Ctx& Done() const { return done_; }
  // The exit result ("exit status 1", "signal: killed", "<nil>" for a clean
  // exit); nullopt while the process runs.
  std::optional<std::string> Err() const;
  // SIGTERM to the group, at most 5 s for the exit, then SIGKILL. Once.
  void Stop();
  // The process ID (also its process group's); 0 when none was started.
  int Pid() const { return proc_ ? static_cast<int>(proc_->pid()) : 0; }
  // The kept standard error text.
  std::string stderrTail() const;

 private:
  friend base::Result<std::shared_ptr<Daemon>> StartDaemon(const base::Ctx&, const std::string&, const std::string&,
                                                           const std::string&, const std::string&,
                                                           std::chrono::milliseconds, const LogOp&);
  Daemon() = default;
  base::Error waitReady(const base::Ctx& ctx, std::chrono::milliseconds timeout);
  void removeSocketDir();

  std::string endpoint_;
  std::string socket_dir_;
  std::string socket_path_;
  std::string bin_;
  std::unique_ptr<base::Process> proc_;
  std::unique_ptr<base::LineReader> err_reader_;
  std::thread pump_;
  base::Subscription exit_sub_;
  base::Ctx done_;
  base::CancelFunc fire_done_;
  std::once_flag stop_once_;
  mutable std::mutex mu_;
  std::string stderr_;
  std::optional<std::string> exit_err_;
};

// Starts the daemon for account (omitted when empty) and waits until it
// answers (timeout zero: 60 s). Errors: DiscoverCLI's; "signal daemon: ...";
// "signal daemon: start <bin>: ..."; "signal daemon: exited during startup:
// %v (%s)"; "signal daemon: not ready after %s (%s)"; the context's error.
base::Result<std::shared_ptr<Daemon>> StartDaemon(const base::Ctx& ctx, const std::string& path,
                                                  const std::string& config_dir, const std::string& proxy_url,
                                                  const std::string& account, std::chrono::milliseconds ready_timeout,
                                                  const LogOp& log);

// A new directory of mode 0700 for the daemon's socket, under $TMPDIR (else
// /tmp), whose path is short enough for a unix socket name.
base::Result<std::string> makeSocketDir();

}  // namespace parleyd::signalcli
