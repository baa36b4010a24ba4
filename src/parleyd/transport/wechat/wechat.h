// The WeChat transport: a personal WeChat account bound through the iLink bot
// API, implementing the Transport contract with platform name "wechat".
// Start long-polls for updates (poll.cc) and hands each one-to-one message to
// the handler, with its images and files decrypted into inbox files
// (inbound.cc); sends go out as plain text, images and files through the
// encrypted CDN, and typing indicators (outbound.cc). The platform cannot
// edit messages, so the bridge sends one digest per turn.
//
// The credentials, the update cursor and each peer's latest context token
// (the platform needs it to route a reply) live in the state file of
// state.h; the transport writes them with the store generation it was built
// under, so after a logout or a new bind it can no longer write anything
// back. Each peer may receive at most QuotaPerWindow sends within
// QuotaWindow (quota.h); a message from the peer reopens its window.
//
// Thread safety: Start runs on the caller's thread and dispatches messages one
// at a time, in order. SendMessage, SendAttachment, ShowTyping and Stop may be
// called from any thread at any time; they share the iLink client (itself
// thread-safe), the state store and the quota, each with its own lock. mu_
// guards stopped_ and the running poll's cancel function.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "parleyd/ilink/client.h"
#include "parleyd/logx/logx.h"
#include "parleyd/pairing/gate.h"
#include "parleyd/transport/transport.h"
#include "parleyd/transport/wechat/quota.h"
#include "parleyd/transport/wechat/state.h"

namespace parleyd::wechat {

// Largest inbound image or file stored after decryption (50 MiB).
inline constexpr int64_t kMaxInboundMediaBytes = 52428800;

struct Options {
  std::string StatePath;                    // required
  std::shared_ptr<logx::Logger> Logger;     // null: nothing is logged
  int QuotaPerWindow = 0;                   // <= 0: 10
  std::chrono::nanoseconds QuotaWindow{0};  // <= 0: 24 h
  std::chrono::nanoseconds PollMaxBackoff{0};      // 0: 30 s
  std::chrono::nanoseconds PollInitialBackoff{0};  // 0: 1 s
  std::string InboxDir;                     // empty: inbound media are not downloaded
  // Who may talk to the agent: the bound account's own user (ilink_user_id
  // of the QR bind) always; others after pairing, or everybody with AllowAll.
  bool AllowAll = false;
  std::shared_ptr<pairing::Gate> Pairing;   // null: only the owner
  // CDN base of inbound download URLs built from a parameter and of upload
  // URLs built from an upload parameter; empty: the WeChat CDN.
  std::string CDNBaseURL;
  // The quota's and the poll back-off's clock; null: the real one.
  std::shared_ptr<base::TimeSource> Clock;
  // The iLink client's HTTP layer; null: the default.
  std::shared_ptr<ilink::Doer> Doer;
};

// "wechat: no bound account; run `parleyd wechat login` first".
const base::Error& ErrNoBoundAccount();
// "wechat: per-peer 24h send quota exhausted; user must reply to reset the window".
const base::Error& ErrQuotaExhausted();

class Transport final : public transport::Transport {
 public:
  // "wechat: Options.StatePath is required"; the store's open errors;
  // ErrNoBoundAccount() when the state has no credentials. No network I/O.
  static base::Result<std::shared_ptr<Transport>> New(Options opts);
  ~Transport() override;

  transport::Capabilities Capabilities() const override;
  // Never called by the system; succeeds without doing anything.
  base::Error DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  // "wechat: edit not supported".
  base::Error EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const transport::OutboundMessage& msg) override;
  base::Error EndStream(const base::Ctx&, const std::string&, const std::string&) override { return {}; }
  std::string Name() const override { return "wechat"; }
  base::Result<std::string> SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                           const transport::OutboundAttachment& att) override;
  base::Result<std::string> SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                        const transport::OutboundMessage& msg) override;
  base::Error ShowTyping(const base::Ctx& ctx, const std::string& chat_id) override;
  // The polling loop; ends with the context's error, or with the iLink
  // session-timeout error (ilink::IsBotSessionTimeout) when the account must
  // be bound again. "wechat: Start called after Stop" after Stop.
  base::Error Start(const base::Ctx& ctx, transport::MessageHandler* handler) override;
  base::Error Stop() override;

  // For tests.
  Quota& quota() { return quota_; }
  const std::shared_ptr<stateStore>& store() const { return store_; }

 private:
  Transport(Options opts, std::shared_ptr<stateStore> store, ilink::Credentials creds, uint64_t gen);

  void dispatchInbound(const base::Ctx& ctx, transport::MessageHandler* handler, const ilink::WeixinMessage& m);
  std::vector<transport::Attachment> fetchMedia(const base::Ctx& ctx, const ilink::WeixinMessage& m,
                                                const std::string& message_id);
  base::Result<transport::Attachment> fetchImage(const base::Ctx& ctx, const ilink::ImageItem& item,
                                                 const std::string& message_id, size_t index);
  base::Result<transport::Attachment> fetchFile(const base::Ctx& ctx, const ilink::FileItem& item,
                                                const std::string& message_id, size_t index);
  // The peer's stored token; logs the proactive-push warning when there is none.
  std::string contextTokenFor(const std::string& peer, const char* warning);

  const Options opts_;
  const std::shared_ptr<logx::Logger> log_;
  const std::shared_ptr<base::TimeSource> clock_;
  const std::shared_ptr<stateStore> store_;
  const uint64_t generation_;  // the store generation this transport writes under
  const std::string owner_;    // ilink_user_id of the bind; empty: unknown
  const std::shared_ptr<ilink::Client> client_;
  Quota quota_;
  const std::chrono::nanoseconds pollMaxBackoff_;
  const std::chrono::nanoseconds pollInitialBackoff_;

  std::mutex mu_;
  bool stopped_ = false;
  base::CancelFunc cancel_;
};

// "wx-<message_id>" when non-zero; else the client ID; else "wx-seq-<seq>".
std::string formatMessageID(const ilink::WeixinMessage& m);
// The text of a message: the first text item (with a quote header when it
// quotes text) or voice transcription; empty when there is none.
std::string extractText(const ilink::WeixinMessage& m);
// The message's text, or every block's text joined by line feeds.
std::string flattenOutbound(const transport::OutboundMessage& msg);

}  // namespace parleyd::wechat
