// The Slack transport: one Slack app reached through Socket Mode (inbound,
// app-level token) and the Web API (outbound, bot token), implementing the
// Transport contract and Reactor. It is assembled from four parts, each in
// its own file: the Web API client (web_api.h), the Socket Mode loop
// (socket_mode.h), the inbound event handling (inbound.h) and the mrkdwn and
// Block Kit rendering (mrkdwn.h).
//
// Start learns the bot's user ID with auth.test, then runs the Socket Mode
// loop on a thread of its own and hands the acknowledged envelopes to the
// inbound side one at a time on the calling thread. Sends, edits and file
// captions escape the agent's text and render its Markdown as mrkdwn, with
// buttons as Block Kit actions; reactions go through a fixed emoji table.
//
// No token ever appears in a log line or an error text.
//
// A text too long for one Slack message (40,000 characters after escaping,
// or more blocks than 50 beside its buttons) goes out as several messages in
// a row; the ID of the first stands for them all, and an edit of it edits,
// adds or deletes the others as the new text needs (remembered for the last
// 256 such messages).
//
// Thread safety: every operation except Start may be called from any thread
// at any time, also while Start runs; they share one Web API client and read
// only state fixed before Start's threads begin, except the table of long
// messages, which has its own lock; sends and edits of long messages are
// serialised. Start is called at most once
// per object and blocks. Stop may be called from any thread, any number of
// times, and ends Start promptly.
#pragma once

#include <atomic>
#include <deque>
#include <map>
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

  // The Slack messages after the first of a text too long for one, so that
  // edits of the first reach them too.
  struct Continuation {
    std::string thread_ts;
    std::vector<std::string> ts;
  };
  // Long messages whose continuations are kept (oldest forgotten first).
  static constexpr size_t kMaxContinued = 256;

  // Agent Markdown as the mrkdwn Slack is sent: escaped, then converted.
  static std::string Render(const std::string& markdown);
  void Remember(const std::string& chat_id, const std::string& ts, Continuation more);
  std::optional<Continuation> Lookup(const std::string& chat_id, const std::string& ts) const;

  const Options opts_;
  const WebAPI api_;
  std::mutex long_mu_;  // serialises sends and edits of long messages
  mutable std::mutex more_mu_;
  std::map<std::pair<std::string, std::string>, Continuation> more_;  // (chat, first ts) -> the rest
  std::deque<std::pair<std::string, std::string>> more_order_;
  std::atomic<bool> closed_{false};
  base::Ctx done_;
  base::CancelFunc fire_done_;
};

}  // namespace parleyd::slack
