// The Signal channel in host mode: the account resolution and transport
// builder behind the channel table's "signal" row, and the bind coordinator
// that links the gateway as a Signal device on request of the desktop app
// (signal_qr, signal_bind_status, signal_bound and signal_unbound frames).
//
// Thread safety: the builder runs on the runtime's main thread. The
// coordinator's operations may be called from any thread; cfg and the
// running link's cancel operation are guarded by its mutex; the link runs on
// a thread of the coordinator's own, joined when the coordinator is
// destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "parleyd/host/channels.h"
#include "parleyd/hostproto/hostproto.h"
#include "parleyd/logx/logx.h"

namespace parleyd::host {

// The account the channel serves: the configured one; "signal config missing
// account" for an external daemon without one; else the first account
// signal-cli lists (ErrNotBound() when there is none).
base::Result<std::string> resolveSignalAccount(const hostproto::SignalConfig& cfg);

// The "signal" row's builder.
TransportResult buildSignalTransport(const buildSpec& spec);

class signalBindCoordinator final : public bindCoordinator {
 public:
  signalBindCoordinator(std::shared_ptr<hostproto::SignalConfig> cfg, std::shared_ptr<hostproto::Writer> out,
                        std::shared_ptr<logx::Logger> log, std::shared_ptr<RebuildQueue> rebuild);
  ~signalBindCoordinator() override;

  void Adopt(const buildSpec& spec) override;
  void Cancel() override;
  // Deletes the configuration directory only when the gateway owns it, and
  // refuses a directory that is empty, relative, "/" or the home directory.
  base::Error LogoutAndClear(const std::string& reason) override;
  void Start(const base::Ctx& ctx) override;

 private:
  void link(base::Ctx ctx, uint64_t id);
  void write(const hostproto::Event& ev);

  std::shared_ptr<hostproto::Writer> out_;
  std::shared_ptr<logx::Logger> log_;
  std::shared_ptr<RebuildQueue> rebuild_;
  std::mutex mu_;
  std::shared_ptr<hostproto::SignalConfig> cfg_;
  base::CancelFunc cancel_;  // of the running link
  uint64_t running_ = 0;     // id of the link that owns cancel_ (0: none)
  uint64_t next_id_ = 0;
  std::vector<std::thread> threads_;
};

// Deletes dir and everything in it without following symbolic links (a link
// is removed, never its target). Refuses "" (after trimming), relative
// paths, "/" and the home directory.
base::Error removeSignalConfigDir(const std::string& dir);
// The refusals of removeSignalConfigDir, without deleting anything.
base::Error checkSignalConfigDir(const std::string& dir);

}  // namespace parleyd::host
