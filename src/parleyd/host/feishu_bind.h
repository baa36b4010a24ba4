// The Feishu channel in host mode: the transport builder behind the channel
// table's "feishu" row, and the bind coordinator that creates a bot app by
// registration link on request of the desktop app (feishu_qr,
// feishu_bind_status, feishu_bound and feishu_unbound frames), writes the new
// credentials into the shared Feishu object and, after the rebuild, switches
// the app's event delivery to the long connection.
//
// The Feishu object is shared by reference between the build spec, the
// builder and the coordinator, and the coordinator fills it in on its own
// thread while the runtime may be building from it. Every read and write of
// its credentials goes through loadFeishuConfig / the coordinator, under one
// lock, so a build sees either the old or the new credentials, never a mix.
//
// Thread safety: the builder runs on the runtime's main thread. The
// coordinator's operations may be called from any thread; its configuration
// pointer, the running registration's cancel operation and the pending sync
// flag are guarded by its mutex (held only for short updates, never across a
// network call); registrations run on threads of the coordinator's own,
// joined when it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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

// A consistent copy of a shared Feishu object.
hostproto::FeishuConfig loadFeishuConfig(const hostproto::FeishuConfig& cfg);

// The "feishu" row's builder: the Feishu transport with the object's app ID,
// secret and base URL, or ErrNotBound() while either credential is empty.
TransportResult buildFeishuTransport(const buildSpec& spec);

// The text of the feishu_bind_status "failed" event after the event
// subscription could not be set.
std::string feishuSubscriptionHint(const base::Error& err);

class feishuBindCoordinator final : public bindCoordinator, public postBindSyncer {
 public:
  feishuBindCoordinator(std::shared_ptr<hostproto::FeishuConfig> cfg, std::shared_ptr<hostproto::Writer> out,
                        std::shared_ptr<logx::Logger> log, std::shared_ptr<RebuildQueue> rebuild);
  ~feishuBindCoordinator() override;

  void Adopt(const buildSpec& spec) override;
  void Cancel() override;
  base::Error LogoutAndClear(const std::string& reason) override;
  void Start(const base::Ctx& ctx) override;
  void SyncAfterBind(const base::Ctx& ctx) override;

  // Tests: the accounts host's poll interval and the HTTP calls' timeout.
  struct testHooks {
    std::chrono::milliseconds poll_interval{0};
  };
  void setTestHooks(testHooks h);

 private:
  void run(base::Ctx ctx, uint64_t id);
  void reportFailure(const base::Ctx& ctx, const base::Error& err);
  void write(const hostproto::Event& ev);
  // Joins every registration thread (callers cancel them first).
  void joinRuns();

  std::shared_ptr<hostproto::Writer> out_;
  std::shared_ptr<logx::Logger> log_;
  std::shared_ptr<RebuildQueue> rebuild_;
  std::mutex mu_;
  std::shared_ptr<hostproto::FeishuConfig> cfg_;
  base::CancelFunc cancel_;  // of the running registration
  uint64_t running_ = 0;     // id of the registration that owns cancel_ (0: none)
  uint64_t next_id_ = 0;
  bool pendingSync_ = false;
  testHooks hooks_;
  struct runThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<runThread> threads_;
};

}  // namespace parleyd::host
