// The WeChat transport's construction, life cycle and polling loop.
#include "parleyd/ilink/url_policy.h"
#include "parleyd/transport/wechat/wechat.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace parleyd::wechat {

namespace {

using base::Error;

constexpr std::chrono::nanoseconds kDefaultPollMaxBackoff = std::chrono::seconds(30);
constexpr std::chrono::nanoseconds kDefaultPollInitialBackoff = std::chrono::seconds(1);

}  // namespace

const Error& ErrNoBoundAccount() {
  static const Error err = Error::New("wechat: no bound account; run `parleyd wechat login` first");
  return err;
}

const Error& ErrQuotaExhausted() {
  static const Error err =
      Error::New("wechat: per-peer 24h send quota exhausted; user must reply to reset the window");
  return err;
}

base::Result<std::shared_ptr<Transport>> Transport::New(Options opts) {
  if (opts.StatePath.empty()) return Error::New("wechat: Options.StatePath is required");
  auto store = stateStore::Open(opts.StatePath);
  if (!store.ok()) return store.error();
  if (!(*store)->HasCredentials()) return ErrNoBoundAccount();
  auto [creds, gen] = (*store)->Snapshot();
  // The stored messaging base receives the bot token with every call.
  if (!creds.base_url.empty()) {
    if (Error e = ilink::CheckBaseURL(creds.base_url, "base_url")) return Error::Wrap("wechat", e);
  }
  return std::shared_ptr<Transport>(new Transport(std::move(opts), std::move(*store), std::move(creds), gen));
}

Transport::Transport(Options opts, std::shared_ptr<stateStore> store, ilink::Credentials creds, uint64_t gen)
    : opts_(std::move(opts)),
      log_(logx::OrNop(opts_.Logger)),
      clock_(opts_.Clock ? opts_.Clock : base::RealTime()),
      store_(std::move(store)),
      generation_(gen),
      owner_(creds.ilink_user_id),
      client_(ilink::Client::Restore(creds, [&] {
        ilink::Options o;
        o.doer = opts_.Doer;
        o.logger = opts_.Logger;
        o.cdn_base_url = opts_.CDNBaseURL;
        return o;
      }())),
      quota_(opts_.QuotaPerWindow, std::chrono::duration_cast<base::Clock::duration>(opts_.QuotaWindow), clock_),
      // A back-off that is not positive would retry a failing poll at once,
      // without end: the defaults apply instead.
      pollMaxBackoff_(opts_.PollMaxBackoff.count() <= 0 ? kDefaultPollMaxBackoff : opts_.PollMaxBackoff),
      pollInitialBackoff_(opts_.PollInitialBackoff.count() <= 0 ? kDefaultPollInitialBackoff
                                                                 : opts_.PollInitialBackoff) {}

Transport::~Transport() { (void)Stop(); }

transport::Capabilities Transport::Capabilities() const {
  transport::Capabilities c;
  c.SupportsFileUpload = true;
  c.SupportsMessageEdit = false;
  c.SupportsCards = false;
  c.SupportsButtons = false;
  c.SupportsThreads = false;
  c.SupportsReactions = false;
  c.MaxMessageLength = 0;
  c.DeferUntilTurnEnd = true;
  return c;
}

Error Transport::DeleteMessage(const base::Ctx&, const std::string&, const std::string&) { return Error(); }

Error Transport::EditMessage(const base::Ctx&, const std::string&, const std::string&,
                             const transport::OutboundMessage&) {
  return Error::New("wechat: edit not supported");
}

Error Transport::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return Error();
  stopped_ = true;
  if (cancel_) cancel_();
  return Error();
}

Error Transport::Start(const base::Ctx& parent, transport::MessageHandler* handler) {
  base::Ctx ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return Error::New("wechat: Start called after Stop");
    base::CancelFunc cancel;
    std::tie(ctx, cancel) = base::WithCancel(parent);
    cancel_ = std::move(cancel);
  }
  log_->Info("wechat transport starting", {{"base_url", client_->base_url()}});
  std::chrono::nanoseconds backoff = pollInitialBackoff_;
  // The server may say how long it holds the next poll; held within bounds.
  std::chrono::milliseconds longPoll{0};
  while (!ctx->Done()) {
    auto resp = client_->GetUpdates(ctx, store_->Cursor(), longPoll);
    if (!resp.ok()) {
      const Error& err = resp.error();
      if (ilink::IsBotSessionTimeout(err)) {
        log_->Warn("wechat session expired, stopping", {{"error", err.message()}});
        return err;
      }
      if (ctx->Done()) break;
      log_->Warn("wechat getupdates failed, backing off",
                 {{"backoff", base::FormatDuration(backoff)}, {"error", err.message()}});
      if (clock_->Sleep(ctx, std::chrono::duration_cast<base::Clock::duration>(backoff))) break;
      backoff = std::min(backoff * 2, pollMaxBackoff_);
      continue;
    }
    backoff = pollInitialBackoff_;
    if (resp->longpolling_timeout_ms != 0) longPoll = ilink::SuggestedLongPoll(resp->longpolling_timeout_ms);
    // A batch cut short by a stop is answered again from the same cursor:
    // the messages handled before the stop are skipped then. Each handled
    // message is recorded at once, so a stop at any point loses none and
    // repeats none.
    const std::vector<std::string> done = store_->HandledInBatch();
    const std::set<std::string> handled(done.begin(), done.end());
    for (const ilink::WeixinMessage& m : resp->msgs) {
      if (ctx->Done()) break;
      const std::string id = formatMessageID(m);
      if (handled.count(id)) {
        log_->Debug("wechat skipping message handled before a stop", {{"message_id", id}});
        continue;
      }
      dispatchInbound(ctx, handler, m);
      // A stop during the dispatch may have cut it short: delivered again.
      if (ctx->Done()) break;
      if (Error e = store_->MarkHandled(id, generation_)) {
        log_->Warn("wechat persist handled message failed", {{"error", e.message()}});
      }
    }
    // The cursor moves on only once the whole batch was handled.
    if (!ctx->Done()) {
      if (Error e = store_->FinishBatch(resp->get_updates_buf, generation_)) {
        log_->Warn("wechat persist cursor failed", {{"error", e.message()}});
      }
    }
  }
  return ctx->Err();
}

}  // namespace parleyd::wechat
