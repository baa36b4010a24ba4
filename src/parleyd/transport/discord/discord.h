// The Discord transport: one Discord bot, implementing the Transport contract
// and Reactor. It is assembled from parts each in its own file: the REST
// client (rest.h), the gateway session (gateway.h), the gateway payload
// decoders (payload.h), the text and component rules (convert.h) and the
// inbound handling of messages, button presses and attachments (inbound.cc).
//
// Start opens the gateway session with a bounded, doubling retry and then
// serves direct messages, guild messages that mention the bot and presses of
// the buttons on the bot's messages; a refusal that retrying cannot fix (bad
// token, refused intents, sharding required) ends Start at once with a hint.
// Sends and edits go through REST with allowed_mentions {"parse": []}, so
// agent text never pings anybody, and a reply reference that does not fail
// when the referenced message was deleted meanwhile.
//
// The bot token is sent only in the Authorization header and the gateway's
// Identify; it never appears in an error text or a log line.
//
// Thread safety: every operation except Start may be called from any thread
// at any time; Start is called at most once. The bot's user ID is guarded by
// a mutex, closed is atomic, done fires once. Message handling runs on the
// gateway's message thread, button presses on its interaction thread, so a
// press is acknowledged at once also while a message's attachment downloads
// or its notice is being sent.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "parleyd/httpx/httpx.h"
#include "parleyd/transport/discord/convert.h"
#include "parleyd/transport/discord/gateway.h"
#include "parleyd/transport/discord/payload.h"
#include "parleyd/transport/discord/rest.h"
#include "parleyd/pairing/gate.h"
#include "parleyd/transport/transport.h"

namespace parleyd::discord {

// How long Discord waits for the answer to an interaction.
inline constexpr std::chrono::milliseconds kInteractionAckWindow{3000};

// Largest inbound attachment that is stored (50 MiB).
inline constexpr int64_t kMaxAttachmentBytes = 52428800;

struct Options {
  std::string BotToken;  // required
  std::vector<std::string> AllowedUserIDs;   // non-empty: only these users (guilds and DMs)
  std::vector<std::string> AllowedGuildIDs;  // non-empty: only these guilds; members who mention the bot are admitted
  bool AllowAll = false;                     // empty lists and allowAll: everybody
  std::shared_ptr<pairing::Gate> Pairing;    // null: unlisted senders are refused without a code
  std::string InboxDir;
  std::chrono::milliseconds ConnectInitialBackoff{0};  // <= 0: 2 s
  std::chrono::milliseconds ConnectMaxBackoff{0};      // <= 0: 60 s
  int ConnectMaxAttempts = 0;                          // <= 0: 6
  std::string APIBaseURL;                              // empty: Discord's public API
  LogFn Log;
  // Gateway tuning and test hooks (random numbers, extra CAs).
  GatewayOptions Gateway;
};

class Transport final : public transport::Transport, public transport::Reactor {
 public:
  // Fails with "discord transport: BotToken is required". No network I/O.
  static base::Result<std::shared_ptr<Transport>> New(Options opts);
  ~Transport() override;

  transport::Capabilities Capabilities() const override;
  base::Error DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  base::Error EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const transport::OutboundMessage& msg) override;
  base::Error EndStream(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  std::string Name() const override { return "discord"; }
  base::Result<std::string> SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                           const transport::OutboundAttachment& att) override;
  base::Result<std::string> SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                        const transport::OutboundMessage& msg) override;
  base::Error ShowTyping(const base::Ctx& ctx, const std::string& chat_id) override;
  base::Error Start(const base::Ctx& ctx, transport::MessageHandler* handler) override;
  base::Error Stop() override;

  base::Error AddReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const std::string& emoji) override;
  // Removes the bot's own reaction; one that is not there counts as removed.
  base::Error RemoveReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                             const std::string& emoji) override;

  // Replaceable operations (tests): acknowledging a button press, and the
  // plain notice sent to a channel.
  using AckFn = std::function<base::Error(const base::Ctx&, const Interaction&)>;
  using NotifyFn = std::function<void(const base::Ctx&, const std::string& channel_id, const std::string& text)>;
  void SetAck(AckFn fn) { ack_ = std::move(fn); }
  void SetNotify(NotifyFn fn) { notify_ = std::move(fn); }

  std::string BotUserID() const;

  // Inbound handling, also used directly by tests.
  void HandleMessage(const Message& m, transport::MessageHandler* handler);
  // The sender check (guild empty in direct messages); a stranger in a
  // direct message is offered pairing.
  bool Admitted(const std::string& guild, const std::string& channel, const std::string& user, bool direct);
  void HandleInteraction(const Interaction& in, transport::MessageHandler* handler);
  base::Result<transport::Attachment> FetchInboundAttachment(const base::Ctx& ctx, const std::string& message_id,
                                                             const Attachment& att);
  void SetBotUserID(const std::string& id);

 private:
  explicit Transport(Options opts);
  base::Error OpenWithRetry(const base::Ctx& ctx);

  const Options opts_;
  const Rest rest_;
  Gateway gateway_;
  const std::set<std::string> allowed_users_;
  const std::set<std::string> allowed_guilds_;
  const std::chrono::milliseconds initial_backoff_;
  const std::chrono::milliseconds max_backoff_;
  const int max_attempts_;
  httpx::Client download_;
  AckFn ack_;
  NotifyFn notify_;

  std::atomic<bool> closed_{false};
  base::Ctx done_;
  base::CancelFunc fire_done_;
  std::once_flag stop_once_;

  mutable std::mutex bot_mu_;
  std::string bot_user_id_;
};

}  // namespace parleyd::discord
