// The Slack transport: one Slack app reached through Socket Mode (inbound,
// app-level token) and the Web API (outbound, bot token), implementing the
// Transport contract and Reactor. It is assembled from four parts, each in
// its own file: the Web API client (web_api.h), the Socket Mode loop
// (socket_mode.h), the inbound event handling (inbound.h) and the mrkdwn and
// Block Kit rendering (mrkdwn.h).
//
// Start learns the bot's user ID with auth.test, then runs the Socket Mode
// loop on a thread of its own and hands the acknowledged envelopes to the
// inbound side one at a time on the calling thread. Sends and edits escape
// the agent's text and render its Markdown as mrkdwn, with buttons as Block
// Kit actions; reactions go through a fixed emoji table.
//
// No token ever appears in a log line or an error text.
//
// Thread safety: every operation except Start may be called from any thread
// at any time, also while Start runs; they share one Web API client and read
// only state fixed before Start's threads begin. Start is called at most once
// per object and blocks. Stop may be called from any thread, any number of
// times, and ends Start promptly.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "parleyd/transport/slack/inbound.h"
#include "parleyd/transport/slack/mrkdwn.h"
#include "parleyd/transport/slack/socket_mode.h"
#include "parleyd/transport/slack/web_api.h"
#include "parleyd/transport/transport.h"

namespace parleyd::slack {

inline constexpr const char* kBotTokenPrefix = "xoxb-";
inline constexpr const char* kAppTokenPrefix = "xapp-";

struct Options {
  std::string BotToken;                        // "xoxb-..."
  std::string AppToken;                        // "xapp-..."
  std::vector<std::string> AllowedUserIDs;     // non-empty: only these users; empty entries ignored
  std::vector<std::string> AllowedChannelIDs;  // non-empty: only these channels; empty entries ignored
  bool AllowAll = false;                       // empty lists and allowAll: everybody
  std::shared_ptr<pairing::Gate> Pairing;      // null: unlisted senders are refused without a code
  std::string InboxDir;                        // empty: inbound files are refused
  std::string APIBaseURL;                      // empty: kDefaultAPIBaseURL
  LogFn Log;
  // Tests: reconnect waits, WebSocket trust, rate-limit waits.
  ws::BackoffOptions Backoff;
  std::string ExtraCAPem;
  std::function<base::Error(const base::Ctx& ctx, base::Clock::duration d)> Sleep;
};

class Transport final : public transport::Transport, public transport::Reactor {
 public:
  // Checks the token formats ("slack transport: BotToken must start with
  // \"xoxb-\"", then the same for AppToken and "xapp-"). No network I/O.
  static base::Result<std::shared_ptr<Transport>> New(Options opts);
  ~Transport() override;

  transport::Capabilities Capabilities() const override;
  base::Error DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  base::Error EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const transport::OutboundMessage& msg) override;
  base::Error EndStream(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  std::string Name() const override { return "slack"; }
  base::Result<std::string> SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                           const transport::OutboundAttachment& att) override;
  base::Result<std::string> SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                        const transport::OutboundMessage& msg) override;
  base::Error ShowTyping(const base::Ctx& ctx, const std::string& chat_id) override;
  base::Error Start(const base::Ctx& ctx, transport::MessageHandler* handler) override;
  base::Error Stop() override;

  base::Error AddReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const std::string& emoji) override;
  base::Error RemoveReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                             const std::string& emoji) override;

 private:
  explicit Transport(Options opts);

  const Options opts_;
  const WebAPI api_;
  std::atomic<bool> closed_{false};
  base::Ctx done_;
  base::CancelFunc fire_done_;
};

}  // namespace parleyd::slack
