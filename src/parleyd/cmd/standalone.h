// The standalone (developer) commands `parleyd init`, `start`, `status` and
// `logs`, with the pieces they share: the PID file, the run context ended by
// SIGINT/SIGTERM, and the standalone transport factory. The Run* handlers of
// handlers.h call the functions below with the process's standard streams;
// tests call them with their own.
//
// Thread safety: the commands run on the main thread. SignalContext owns one
// watcher thread, joined when it is destroyed.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "parleyd/pairing/gate.h"
#include "parleyd/config/config.h"
#include "parleyd/logger/logger.h"
#include "parleyd/transport/transport.h"

namespace parleyd::cmd {

// ---- commands -------------------------------------------------------------------

int Init(std::FILE* out, std::FILE* err);
int Status(std::FILE* out, std::FILE* err);
// With -f, follows until ctx ends (then returns 1).
int Logs(const std::vector<std::string>& args, const base::Ctx& ctx, std::FILE* out, std::FILE* err);
// Runs the gateway in the foreground; the mock channel uses in_fd/out_fd.
int Start(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, int in_fd = 0, int out_fd = 1);

// `parleyd wechat <action>`; login waits for the scan until ctx ends and
// draws the QR code as text when draw_qr is set.
int Wechat(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int WechatLogin(const std::vector<std::string>& args, const base::Ctx& ctx, std::FILE* out, std::FILE* err,
                bool draw_qr);
int WechatStatus(std::FILE* out, std::FILE* err);
int WechatLogout(std::FILE* out, std::FILE* err);

// ---- PID file -------------------------------------------------------------------

// "parleyd.pid" next to the state file.
std::string PidFilePath(const std::string& state_path);
// The decimal pid in the file (white space around it allowed), or nullopt.
std::optional<pid_t> ReadPidFile(const std::string& path);
// Positive, and signal 0 reaches it (a process of another user counts as not
// alive).
bool PidAlive(pid_t pid);

// Holds the PID file of a running gateway. Acquire creates it exclusively
// (0644, directory 0700) with our pid; a file naming a live process is left
// alone and reported through *running_pid; a stale one is replaced. The file
// is deleted on destruction only while it still holds our pid.
class PidFile {
 public:
  PidFile() = default;
  ~PidFile() { Remove(); }
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Success with *running_pid = 0 when written; success with *running_pid set
  // when another live gateway holds it; an error when it cannot be written.
  base::Error Acquire(const std::string& path, pid_t* running_pid);
  // Deletes the file if it still names this process. Idempotent.
  void Remove();

 private:
  std::string path_;
  bool held_ = false;
};

// ---- signals --------------------------------------------------------------------

// Blocks SIGINT and SIGTERM in the calling thread; threads created afterwards
// inherit the mask, so only SignalContext's watcher receives them. Call it
// first thing in a command that uses SignalContext.
void BlockStopSignals();

// The run context: cancelled by the first SIGINT or SIGTERM (later ones are
// absorbed) or by Cancel(). A watcher thread waits for the signals on a
// self-pipe fed by the handler; it is stopped and joined by the destructor,
// which also restores the previous signal handlers.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Ctx& ctx() const { return ctx_; }
  void Cancel() { cancel_(); }

 private:
  void watch();

  base::Ctx ctx_;
  base::CancelFunc cancel_;
  base::UniqueFd read_, write_;
  base::WakeFd stop_;
  std::thread watcher_;
};

// ---- transport factory ------------------------------------------------------------

base::Result<transport::TransportPtr> BuildTransport(const config::Config& cfg, const config::Credentials& creds,
                                                     const std::shared_ptr<logger::Logger>& log, int in_fd = 0,
                                                     int out_fd = 1);
// The "signal" row of BuildTransport: transport.signal of the configuration.
base::Result<transport::TransportPtr> buildSignalTransport(const config::Config& cfg,
                                                           std::shared_ptr<pairing::Gate> gate = nullptr);

// The sender check of the standalone transports: the pairing store next to
// paths.state, logging as "pairing".
std::shared_ptr<pairing::Gate> StandaloneGate(const config::Config& cfg, const std::shared_ptr<logger::Logger>& log);

}  // namespace parleyd::cmd
