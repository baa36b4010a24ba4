// The WeChat channel in host mode: the transport builder behind the channel
// table's "wechat" row, and the bind coordinator that binds a personal WeChat
// account by QR code on request of the desktop app (wechat_qr,
// wechat_bind_status, wechat_bound and wechat_unbound frames). A confirmed
// bind stores the iLink credentials in the WeChat state file and asks the
// runtime to rebuild, which then builds the transport from that file.
//
// Thread safety: the builder runs on the runtime's main thread. The
// coordinator's operations may be called from any thread; the state path,
// the API base and the running bind's cancel function are guarded by its
// mutex; each bind runs on a thread of the coordinator's own, joined when a
// later Start finds it finished or when the coordinator is destroyed.
// LogoutAndClear waits (a few seconds at most) for a cancelled bind to end,
// so a bind that was just confirmed cannot store its credentials after the
// logout cleared them.
#pragma once

#include <atomic>
#include <condition_variable>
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

// The "wechat" row's builder: the WeChat transport on WechatStatePath with
// the default quota, the conversation directory as inbox and the object's
// "cdnBaseUrl"; ErrNotBound() when no account is bound, other errors as
// "build wechat transport: ...".
TransportResult buildWechatTransport(const buildSpec& spec);

class wechatBindCoordinator final : public bindCoordinator {
 public:
  // api_base_url: the iLink API base of the bind calls ("" for the default).
  wechatBindCoordinator(std::string state_path, std::string api_base_url, std::shared_ptr<hostproto::Writer> out,
                        std::shared_ptr<logx::Logger> log, std::shared_ptr<RebuildQueue> rebuild);
  ~wechatBindCoordinator() override;

  // Takes WechatStatePath (and the object's "apiBaseUrl").
  void Adopt(const buildSpec& spec) override;
  void Cancel() override;
  // Cancels a running bind, clears the state file and writes wechat_unbound.
  base::Error LogoutAndClear(const std::string& reason) override;
  void Start(const base::Ctx& ctx) override;

 private:
  struct bindThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void run(base::Ctx ctx, uint64_t id, std::string state_path, std::string api_base_url);
  // Under mu_: ends bind id's claim on cancel_ (a newer bind keeps its own).
  void endLocked(uint64_t id);
  void write(const hostproto::Event& ev);

  std::shared_ptr<hostproto::Writer> out_;
  std::shared_ptr<logx::Logger> log_;
  std::shared_ptr<RebuildQueue> rebuild_;
  std::mutex mu_;
  std::condition_variable idle_;  // signalled as binds end
  std::string statePath_;
  std::string apiBaseURL_;
  base::CancelFunc cancel_;  // of the running bind
  uint64_t running_ = 0;     // id of the bind that owns cancel_ (0: none)
  uint64_t next_id_ = 0;
  int active_ = 0;  // binds whose thread has not ended its work
  std::vector<bindThread> threads_;
};

}  // namespace parleyd::host
