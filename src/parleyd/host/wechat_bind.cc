#include "parleyd/host/wechat_bind.h"

#include <chrono>

#include "parleyd/ilink/client.h"
#include "parleyd/transport/wechat/state.h"
#include "parleyd/transport/wechat/wechat.h"

namespace parleyd::host {

namespace {

using base::Error;

// How long a logout waits for a cancelled bind to finish; the iLink calls end
// at once on cancellation, so this is only a bound, never a delay.
constexpr auto kBindEndWait = std::chrono::seconds(5);

}  // namespace

TransportResult buildWechatTransport(const buildSpec& spec) {
  wechat::Options opts;
  opts.StatePath = spec.WechatStatePath;
  opts.InboxDir = spec.ConversationCwd;
  if (spec.Wechat) {
    opts.CDNBaseURL = spec.Wechat->CDNBaseURL;
    opts.AllowAll = spec.Wechat->AllowAll;
  }
  opts.Pairing = pairingGate(spec);
  auto t = wechat::Transport::New(std::move(opts));
  if (!t.ok()) {
    if (t.error().Is(wechat::ErrNoBoundAccount())) return ErrNotBound();
    return Error::Wrap("build wechat transport", t.error());
  }
  return transport::TransportPtr(std::move(*t));
}

wechatBindCoordinator::wechatBindCoordinator(std::string state_path, std::string api_base_url,
                                             std::shared_ptr<hostproto::Writer> out,
                                             std::shared_ptr<logx::Logger> log, std::shared_ptr<RebuildQueue> rebuild)
    : out_(std::move(out)),
      log_(logx::OrNop(std::move(log))),
      rebuild_(std::move(rebuild)),
      statePath_(std::move(state_path)),
      apiBaseURL_(std::move(api_base_url)) {}

wechatBindCoordinator::~wechatBindCoordinator() {
  Cancel();
  std::vector<bindThread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.join();
}

void wechatBindCoordinator::write(const hostproto::Event& ev) {
  if (out_) (void)out_->WriteFrame(ev);
}

void wechatBindCoordinator::Adopt(const buildSpec& spec) {
  std::lock_guard<std::mutex> lock(mu_);
  statePath_ = spec.WechatStatePath;
  apiBaseURL_ = spec.Wechat ? spec.Wechat->APIBaseURL : "";
}

void wechatBindCoordinator::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancel_) cancel_();
  cancel_ = nullptr;
  running_ = 0;
}

void wechatBindCoordinator::Start(const base::Ctx& parent) {
  std::vector<bindThread> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ != 0) {
      log_->Info("wechat bind already in progress, ignoring duplicate start");
      return;
    }
    // Threads of earlier binds that have ended are joined here, so they do
    // not pile up over a long session.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->finished->load()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel_ = cancel;
    running_ = ++next_id_;
    active_++;
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(bindThread{std::thread([this, ctx = ctx, id = running_, path = statePath_,
                                               api = apiBaseURL_, done] {
                                    run(ctx, id, path, api);
                                    done->store(true);
                                  }),
                                  done});
  }
  for (auto& t : finished) t.thread.join();
}

void wechatBindCoordinator::endLocked(uint64_t id) {
  if (running_ == id) {
    cancel_ = nullptr;
    running_ = 0;
  }
  active_--;
  idle_.notify_all();
}

void wechatBindCoordinator::run(base::Ctx ctx, uint64_t id, std::string state_path, std::string api_base_url) {
  ilink::Options copts;
  copts.logger = log_;
  copts.api_base_url = std::move(api_base_url);
  std::shared_ptr<ilink::Client> client = ilink::Client::New(std::move(copts));
  log_->Info("wechat bind: generating QR");

  // Every outcome is reported under the lock, after the bind gave up its
  // claim, so a Start that follows the report is never taken for a duplicate.
  auto finish = [&](const hostproto::Event& ev) {
    std::lock_guard<std::mutex> lock(mu_);
    write(ev);
    endLocked(id);
  };
  auto fail = [&](const char* message, const Error& err) {
    if (ctx->Done() && base::IsContextError(err)) return finish(hostproto::WechatBindStatusEvent{"cancelled", ""});
    log_->Error(message, {{"err", err.message()}});
    finish(hostproto::WechatBindStatusEvent{"failed", err.message()});
  };

  auto qr = client->GenerateQR(ctx);
  if (!qr.ok()) return fail("wechat bind: get QR failed", qr.error());
  write(hostproto::WechatQREvent{qr->img_content, 1});
  int attempt = 1;
  auto bound = client->WaitForBind(
      ctx, *qr, [&](const ilink::QRStatus& status, const ilink::QRCode* new_qr, const std::string&) {
        if (status == "scaned") {
          write(hostproto::WechatBindStatusEvent{"scanned", ""});
        } else if (status == "expired") {
          write(hostproto::WechatBindStatusEvent{"expired", ""});
          if (new_qr) write(hostproto::WechatQREvent{new_qr->img_content, ++attempt});
        } else if (status == "scaned_but_redirect") {
          write(hostproto::WechatBindStatusEvent{"redirected", ""});
        }
      });
  if (!bound.ok()) return fail("wechat bind: WaitForBind failed", bound.error());

  const ilink::Credentials& creds = bound->credentials;
  auto store = wechat::stateStore::Open(state_path);
  if (!store.ok()) {
    log_->Error("wechat bind: open state store failed", {{"err", store.error().message()}});
    return finish(hostproto::WechatBindStatusEvent{"failed", store.error().message()});
  }
  // A logout that cancelled this bind after the scan was confirmed wins: the
  // account is not stored behind its back.
  if (ctx->Done()) return finish(hostproto::WechatBindStatusEvent{"cancelled", ""});
  if (Error e = (*store)->SetCredentials(creds)) {
    log_->Error("wechat bind: persist credentials failed", {{"err", e.message()}});
    return finish(hostproto::WechatBindStatusEvent{"failed", e.message()});
  }
  std::lock_guard<std::mutex> lock(mu_);
  write(hostproto::WechatBindStatusEvent{"confirmed", ""});
  write(hostproto::WechatBoundEvent{creds.ilink_bot_id, creds.ilink_user_id, creds.base_url});
  log_->Info("wechat bind confirmed", {{"bot_id", creds.ilink_bot_id}});
  if (rebuild_) requestRebuild(*rebuild_);
  endLocked(id);
}

Error wechatBindCoordinator::LogoutAndClear(const std::string& reason) {
  std::string path;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (cancel_) cancel_();
    cancel_ = nullptr;
    running_ = 0;
    idle_.wait_for(lock, kBindEndWait, [&] { return active_ == 0; });
    path = statePath_;
  }
  auto store = wechat::stateStore::Open(path);
  if (!store.ok()) return store.error();
  if (Error e = (*store)->Clear()) return e;
  write(hostproto::WechatUnboundEvent{reason});
  return Error();
}

}  // namespace parleyd::host
