// The Telegram transport: one Telegram bot reached through the Bot API,
// implementing the Transport contract and Reactor. It is assembled from three
// parts, each in its own file: the Bot API client (bot_api.h), the Markdown to
// HTML converter (markdown.h) and the inbound long-poll loop (poller.h). Start
// runs the poller; sends and edits render the agent's Markdown as Telegram
// HTML and fall back to the plain text when Telegram cannot parse the markup;
// reactions are mapped onto the Bot API's fixed emoji list.
//
// The bot token is part of every request path; it never appears in an error
// text or a log line (every error is scrubbed before it leaves this package).
//
// Thread safety: every operation except Start may be called from any thread
// at any time, also while Start polls; they share one HTTP client and touch no
// mutable state besides the atomic closed flag. Start runs on the caller's
// thread, is called at most once, and hands updates to the handler one at a
// time. Stop may be called from any thread, any number of times.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/clock.h"
#include "parleyd/transport/telegram/bot_api.h"
#include "parleyd/transport/telegram/markdown.h"
#include "parleyd/transport/telegram/poller.h"
#include "parleyd/transport/transport.h"

namespace parleyd::telegram {

struct Options {
  std::string BotToken;                 // required
  std::string BaseURL;                  // empty: kDefaultBaseURL; trailing "/" removed
  std::vector<int64_t> AllowedUserIDs;  // non-empty: only these senders
  bool AllowAll = false;                // empty list and allowAll: every sender
  std::shared_ptr<pairing::Gate> Pairing;  // null: unlisted senders are refused without a code
  std::string InboxDir;                 // empty: inbound media are refused with a notice
  LogFn Log;
  std::shared_ptr<base::TimeSource> Clock;  // the poller's waits; null: the real clock
};

class Transport final : public transport::Transport, public transport::Reactor {
 public:
  // Fails with "telegram transport: BotToken is required". No network I/O.
  static base::Result<std::shared_ptr<Transport>> New(Options opts);
  ~Transport() override;

  transport::Capabilities Capabilities() const override;
  base::Error DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  base::Error EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const transport::OutboundMessage& msg) override;
  base::Error EndStream(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  std::string Name() const override { return "telegram"; }
  base::Result<std::string> SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                           const transport::OutboundAttachment& att) override;
  base::Result<std::string> SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                        const transport::OutboundMessage& msg) override;
  base::Error ShowTyping(const base::Ctx& ctx, const std::string& chat_id) override;
  base::Error Start(const base::Ctx& ctx, transport::MessageHandler* handler) override;
  base::Error Stop() override;

  // Sets the bot's reaction to the emoji, or to the nearest one on the Bot
  // API's list for the status marks that are not on it (✅ as 👍, ❌ as 👎).
  base::Error AddReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const std::string& emoji) override;
  // Clears the bot's reaction, whatever emoji is named.
  base::Error RemoveReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                             const std::string& emoji) override;

 private:
  explicit Transport(Options opts);

  const Options opts_;
  const BotAPI api_;
  std::atomic<bool> closed_{false};
  base::Ctx done_;
  base::CancelFunc fire_done_;
};

// The commands registered with setMyCommands at start, for the client's
// command menu: /new, /whoami, /help and /stop with short descriptions.
Json BotCommands();

// {"inline_keyboard": rows} from button rows (values cut to 64 bytes on a
// character boundary, empty rows left out); nullopt when no row remains.
std::optional<Json> BuildInlineKeyboard(const std::vector<std::vector<transport::Button>>& rows);

}  // namespace parleyd::telegram
