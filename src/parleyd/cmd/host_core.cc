// The conversation core of host mode: session store, agent client, pool and
// routers, wired as `parleyd host` needs them.
#include "parleyd/cmd/host.h"

#if __has_include("parleyd/router/router.h") && __has_include("parleyd/state/state.h") && \
    __has_include("parleyd/command/command.h") && __has_include("parleyd/hostclient/local/local.h")
#define PARLEY_HAVE_CORE 1
#include "parleyd/command/command.h"
#include "parleyd/hostclient/local/local.h"
#include "parleyd/hostclient/pool.h"
#include "parleyd/router/router.h"
#include "parleyd/state/state.h"
#endif

namespace parleyd::cmd {

#ifdef PARLEY_HAVE_CORE

namespace {

class conversationCore final : public hostCore {
 public:
  explicit conversationCore(const hostCoreConfig& cfg) : cwd_(cfg.ConversationCwd) {
    auto onPatch = cfg.OnPatch;
    store_ = state::NewMemoryStore([onPatch](const state::SessionEntry& e) {
      if (onPatch) onPatch(hostproto::StatePatchEvent{e.UserID, e.ChatID, e.SessionPath, e.UpdatedAt});
    });
    state::RouterState st;
    for (const auto& e : cfg.State) {
      st.Sessions[state::SessionKey(e.UserID, e.ChatID)] =
          state::SessionEntry{e.UserID, e.ChatID, e.SessionPath, e.UpdatedAt};
    }
    store_->Replace(st);

    hostclient::local::Options o;
    o.Bin = cfg.Agent.Bin;
    o.BinPrefixArgs = cfg.Agent.BinPrefixArgs;
    o.ExtraEnv = cfg.Agent.ExtraEnv;
    o.SessionDir = cfg.Agent.SessionDir;
    o.EnableHostBridge = cfg.Agent.EnableHostBridge;
    o.MemoryMode = cfg.Agent.MemoryMode;
    o.MemoryFile = cfg.Agent.MemoryFile;
    pool_ = std::make_shared<hostclient::ProcessPool>(hostclient::local::New(std::move(o)), 1);
    pool_->SetCloseOnIdle(true);
  }

  ~conversationCore() override { ShutdownRouter(); }

  void StartRouter(transport::TransportPtr tr) override {
    router_ = router::New(std::move(tr), command::NewRouter(), store_, pool_, cwd_);
    router_->SetDatedCwd(true);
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
  std::shared_ptr<state::MemoryStore> store_;
  std::shared_ptr<hostclient::ProcessPool> pool_;
  std::unique_ptr<router::Router> router_;
};

}  // namespace

std::unique_ptr<hostCore> newConversationCore(const hostCoreConfig& cfg) {
  return std::make_unique<conversationCore>(cfg);
}

#else  // a build without the conversation core

namespace {

class refusingHandler final : public transport::MessageHandler {
 public:
  base::Error HandleInbound(const base::Ctx&, transport::InboundMessage) override {
    return base::Error::New("conversation core is not available in this build");
  }
};

class missingCore final : public hostCore {
 public:
  void StartRouter(transport::TransportPtr) override {}
  transport::MessageHandler* Handler() override { return &handler_; }
  void SetTransport(transport::TransportPtr) override {}
  void ShutdownRouter() override {}
  base::Error ShutdownPool(const base::Ctx&) override { return {}; }

 private:
  refusingHandler handler_;
};

}  // namespace

std::unique_ptr<hostCore> newConversationCore(const hostCoreConfig&) { return std::make_unique<missingCore>(); }

#endif

}  // namespace parleyd::cmd
