#include "parleyd/host/feishu_bind.h"

#include <map>
#include <mutex>

#include "parleyd/larkapi/common.h"
#include "parleyd/transport/feishu/feishu.h"
#include "parleyd/transport/feishu/register.h"
#include "parleyd/transport/feishu/subscription.h"

namespace parleyd::host {

namespace {

using base::Error;

// Guards the members of every shared Feishu object. One lock for all of them:
// they are few, and the critical sections copy a handful of strings.
std::mutex& feishuConfigMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// The handled-event memory of each app, kept for the life of the process:
// every transport built for the app (a rebuild after config_update, a bind,
// a reconnect with new settings) shares it, so an event the platform
// delivers again across the switch is handled once.
std::shared_ptr<larkapi::EventDedup> dedupFor(const std::string& app_id) {
  static std::mutex* mu = new std::mutex;
  static auto* byApp = new std::map<std::string, std::shared_ptr<larkapi::EventDedup>>;
  std::lock_guard<std::mutex> lock(*mu);
  auto& d = (*byApp)[app_id];
  if (!d) d = std::make_shared<larkapi::EventDedup>();
  return d;
}

}  // namespace

hostproto::FeishuConfig loadFeishuConfig(const hostproto::FeishuConfig& cfg) {
  std::lock_guard<std::mutex> lock(feishuConfigMu());
  return cfg;
}

TransportResult buildFeishuTransport(const buildSpec& spec) {
  const hostproto::FeishuConfig c = loadFeishuConfig(*spec.Feishu);
  if (c.AppID.empty() || c.AppSecret.empty()) return ErrNotBound();
  feishu::Options opts;
  opts.AppID = c.AppID;
  opts.AppSecret = c.AppSecret;
  opts.Domain = c.BaseURL;
  opts.InboxDir = spec.ConversationCwd;
  opts.OwnerOpenID = c.OwnerOpenID;
  opts.AllowAll = c.AllowAll;
  opts.Pairing = pairingGate(spec);
  opts.Logger = spec.Log;  // the client's warnings and errors as log frames
  opts.Dedup = dedupFor(c.AppID);
  auto t = feishu::Transport::New(std::move(opts));
  if (!t.ok()) return t.error();
  return transport::TransportPtr(std::move(*t));
}

std::string feishuSubscriptionHint(const Error& err) {
  if (const larkapi::APIError* api = larkapi::FindAPIError(err)) {
    return "机器人已创建，但自动开启「接收消息」失败（" + api->msg +
           "）。请到飞书开放平台的应用「事件订阅」里选择长连接、添加 im.message.receive_v1 并发布一次版本。";
  }
  return "机器人已创建，但自动开启「接收消息」失败。请到飞书开放平台的应用「事件订阅」里选择长连接、添加 "
         "im.message.receive_v1 并发布一次版本。";
}

feishuBindCoordinator::feishuBindCoordinator(std::shared_ptr<hostproto::FeishuConfig> cfg,
                                             std::shared_ptr<hostproto::Writer> out,
                                             std::shared_ptr<logx::Logger> log, std::shared_ptr<RebuildQueue> rebuild)
    : out_(std::move(out)), log_(logx::OrNop(std::move(log))), rebuild_(std::move(rebuild)), cfg_(std::move(cfg)) {
  if (!cfg_) cfg_ = std::make_shared<hostproto::FeishuConfig>();
}

feishuBindCoordinator::~feishuBindCoordinator() {
  Cancel();
  joinRuns();
}

void feishuBindCoordinator::joinRuns() {
  std::vector<runThread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.join();
}

void feishuBindCoordinator::setTestHooks(testHooks h) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_ = h;
}

void feishuBindCoordinator::write(const hostproto::Event& ev) {
  if (out_) (void)out_->WriteFrame(ev);
}

void feishuBindCoordinator::Adopt(const buildSpec& spec) {
  std::lock_guard<std::mutex> lock(mu_);
  if (spec.Feishu) cfg_ = spec.Feishu;
}

void feishuBindCoordinator::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancel_) cancel_();
  cancel_ = nullptr;
  running_ = 0;
}

void feishuBindCoordinator::Start(const base::Ctx& parent) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ != 0) {
    log_->Info("feishu registration already in progress, ignoring duplicate start");
    return;
  }
  // Runs that ended are joined here, so finished threads do not pile up.
  std::vector<runThread> keep;
  for (auto& t : threads_) {
    if (t.finished->load()) {
      t.thread.join();
    } else {
      keep.push_back(std::move(t));
    }
  }
  threads_ = std::move(keep);
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  running_ = ++next_id_;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(runThread{std::thread([this, ctx = ctx, id = running_, finished] {
                                 run(ctx, id);
                                 finished->store(true);
                               }),
                               finished});
}

void feishuBindCoordinator::run(base::Ctx ctx, uint64_t id) {
  std::shared_ptr<hostproto::FeishuConfig> cfg;
  testHooks hooks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cfg = cfg_;
    hooks = hooks_;
  }
  log_->Info("feishu registration: starting");
  feishu::RegisterOptions ro = feishu::GatewayRegisterOptions();
  ro.AccountsBaseURL = loadFeishuConfig(*cfg).AccountsDomain;
  ro.PollInterval = hooks.poll_interval;
  int attempt = 0;
  ro.OnQRCode = [&](const std::string& link, int64_t lifetime) {
    write(hostproto::FeishuQREvent{link, lifetime, ++attempt});
  };
  ro.OnStatus = [&](const std::string& status) {
    if (status == "slow_down" || status == "domain_switched") log_->Info("feishu registration: " + status);
  };
  auto result = feishu::Register(ctx, ro);
  // The run is over before its outcome is reported, so a Start that follows
  // the report is never taken for a duplicate. Its cancel operation goes
  // unless a newer run (started after a Cancel) owns it.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ == id) {
      cancel_ = nullptr;
      running_ = 0;
    }
  }
  if (!result.ok()) {
    reportFailure(ctx, result.error());
    return;
  }
  {
    // A config_update during the registration made the runtime adopt a new
    // record; the credentials go into the one in use now, not the replaced one.
    std::lock_guard<std::mutex> lock(mu_);
    cfg = cfg_;
  }
  {
    std::lock_guard<std::mutex> lock(feishuConfigMu());
    cfg->AppID = result->AppID;
    cfg->AppSecret = result->AppSecret;
    if (result->TenantBrand == "lark" && cfg->BaseURL.empty()) cfg->BaseURL = feishu::kLarkOpenBaseURL;
    // The registering user owns the app: admitted without pairing.
    if (!result->OpenID.empty()) cfg->OwnerOpenID = result->OpenID;
  }
  write(hostproto::FeishuBindStatusEvent{"confirmed", ""});
  write(hostproto::FeishuBoundEvent{result->AppID, result->AppSecret, result->TenantBrand, result->OpenID});
  log_->Info("feishu registration confirmed", {{"appId", result->AppID}, {"tenantBrand", result->TenantBrand}});
  {
    std::lock_guard<std::mutex> lock(mu_);
    pendingSync_ = true;
  }
  if (rebuild_) requestRebuild(*rebuild_);
}

void feishuBindCoordinator::reportFailure(const base::Ctx& ctx, const Error& err) {
  if (ctx->Done() && base::IsContextError(err)) {
    write(hostproto::FeishuBindStatusEvent{"cancelled", ""});
    return;
  }
  const feishu::RegisterError* re = feishu::AsRegisterError(err);
  if (re != nullptr && re->Code == "access_denied") {
    log_->Info("feishu registration denied by user");
    write(hostproto::FeishuBindStatusEvent{"failed", "授权被拒绝，可重新扫码。"});
  } else if (re != nullptr && re->Code == "expired_token") {
    log_->Info("feishu registration expired");
    write(hostproto::FeishuBindStatusEvent{"expired", ""});
  } else {
    log_->Error("feishu registration failed", {{"err", err.message()}});
    write(hostproto::FeishuBindStatusEvent{"failed", err.message()});
  }
}

void feishuBindCoordinator::SyncAfterBind(const base::Ctx& ctx) {
  bool pending = false;
  hostproto::FeishuConfig c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending = pendingSync_;
    pendingSync_ = false;
    c = loadFeishuConfig(*cfg_);
  }
  if (!pending || c.AppID.empty()) return;
  Error err = feishu::EnsureWebsocketEvents(ctx, c.AppID, c.AppSecret, c.BaseURL, {"im.message.receive_v1"});
  if (!err) {
    log_->Info("feishu event subscription confirmed", {{"appId", c.AppID}});
    return;
  }
  log_->Warn("feishu event subscription could not be set automatically", {{"appId", c.AppID}, {"err", err.message()}});
  write(hostproto::FeishuBindStatusEvent{"failed", feishuSubscriptionHint(err)});
}

Error feishuBindCoordinator::LogoutAndClear(const std::string& reason) {
  // A running registration reports "cancelled" before the unbound event.
  Cancel();
  joinRuns();
  std::shared_ptr<hostproto::FeishuConfig> cfg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pendingSync_ = false;
    cfg = cfg_;
  }
  {
    std::lock_guard<std::mutex> lock(feishuConfigMu());
    cfg->AppID.clear();
    cfg->AppSecret.clear();
    cfg->OwnerOpenID.clear();  // a new app has its own owner
  }
  write(hostproto::FeishuUnboundEvent{reason});
  log_->Info("feishu credentials dropped", {{"reason", reason}});
  return Error();
}

}  // namespace parleyd::host
