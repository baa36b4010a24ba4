// The conversation core of host mode: session store, agent client, pool and
// routers, wired as `parleyd host` needs them.
#include "parleyd/host/host.h"

#include "parleyd/command/command.h"
#include "parleyd/config/config.h"
#include "parleyd/hostclient/factory.h"
#include "parleyd/hostclient/pool.h"
#include "parleyd/router/router.h"
#include "parleyd/state/state.h"

namespace parleyd::host {

namespace {

class conversationCore final : public hostCore {
 public:
  explicit conversationCore(const hostCoreConfig& cfg)
      : cwd_(cfg.ConversationCwd), clock_(cfg.Clock ? cfg.Clock : base::RealTime()) {
    auto onPatch = cfg.OnPatch;
    store_ = state::NewMemoryStore(
        [onPatch](const state::SessionEntry& e) {
          if (onPatch) onPatch(hostproto::StatePatchEvent{e.UserID, e.ChatID, e.SessionPath, e.UpdatedAt});
        },
        clock_);
    state::RouterState st;
    for (const auto& e : cfg.State) {
      st.Sessions[state::SessionKey(e.UserID, e.ChatID)] =
          state::SessionEntry{e.UserID, e.ChatID, e.SessionPath, e.UpdatedAt};
    }
    store_->Replace(st);

    hostclient::ClientChoice choice;
    choice.Protocol = cfg.Agent.Protocol;
    hostclient::local::Options& o = choice.RPC;
    o.Bin = cfg.Agent.Bin;
    o.BinPrefixArgs = cfg.Agent.BinPrefixArgs;
    o.ExtraEnv = cfg.Agent.ExtraEnv;
    o.DropEnv = config::CredentialEnvNames();
    o.SessionDir = cfg.Agent.SessionDir;
    o.EnableHostBridge = cfg.Agent.EnableHostBridge;
    o.MemoryMode = cfg.Agent.MemoryMode;
    o.MemoryFile = cfg.Agent.MemoryFile;
    // An ACP agent is started as "bin" with "prefixArgs"; it may read and
    // write files only inside the conversation directory.
    hostclient::acp::Options& a = choice.ACP;
    a.Bin = cfg.Agent.Bin;
    a.Args = cfg.Agent.BinPrefixArgs;
    a.ExtraEnv = cfg.Agent.ExtraEnv;
    a.DropEnv = config::CredentialEnvNames();
    a.FsRoot = cfg.ConversationCwd;
    auto client = hostclient::NewClient(std::move(choice));
    if (!client.ok()) client = hostclient::NewClient(hostclient::ClientChoice{.RPC = o});
    pool_ = std::make_shared<hostclient::ProcessPool>(*client, 1);
    pool_->SetCloseOnIdle(true);
  }

  ~conversationCore() override { ShutdownRouter(); }

  void StartRouter(transport::TransportPtr tr) override {
    router_ = router::New(std::move(tr), command::NewRouter(), store_, pool_, cwd_);
    router_->SetDatedCwd(true);
    router_->SetBridgeClock(clock_);
  }
  transport::MessageHandler* Handler() override { return router_.get(); }
  void SetTransport(transport::TransportPtr tr) override {
    if (router_) router_->SetTransport(std::move(tr));
  }
  void ShutdownRouter() override {
    if (router_) router_->Shutdown();
  }
  base::Error ShutdownPool(const base::Ctx& ctx) override { return pool_->Shutdown(ctx); }

 private:
  std::string cwd_;
  std::shared_ptr<base::TimeSource> clock_;
  std::shared_ptr<state::MemoryStore> store_;
  std::shared_ptr<hostclient::ProcessPool> pool_;
  std::unique_ptr<router::Router> router_;
};

}  // namespace

std::unique_ptr<hostCore> newConversationCore(const hostCoreConfig& cfg) {
  return std::make_unique<conversationCore>(cfg);
}

}  // namespace parleyd::host
