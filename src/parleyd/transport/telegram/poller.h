// The Telegram transport's inbound loop. Poller learns the bot's username
// with getMe (retried with a 1 s to 30 s back-off; a 401 or 404 answer is
// final), then long-polls getUpdates and hands private messages, group
// messages that mention the bot and inline-button presses to the handler, one
// at a time in the order received. Inbound photos, documents and voice notes
// are stored as inbox files before their message is handed on.
//
// Updates are read one by one: an update that cannot be read is skipped and
// its update_id still advances the offset; an update_id with no successor
// (2^63-1) is refused. Polls that bring nothing new start at least 1 s apart,
// also against a server that ignores the long-poll timeout. When Run ends
// after handling updates, it confirms them to the server, so that the next
// Poller (which starts at offset 0) does not see them again.
//
// Thread safety: a Poller belongs to one thread: Run is called once, on the
// thread that runs the transport's Start. The BotAPI it reads through is
// thread-safe and shared with the transport's outbound calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/clock.h"
#include "parleyd/pairing/gate.h"
#include "parleyd/transport/log.h"
#include "parleyd/transport/telegram/bot_api.h"
#include "parleyd/transport/transport.h"

namespace parleyd::telegram {

using LogFn = transport::LogFn;  // where the log lines go

struct PollerOptions {
  std::set<int64_t> AllowedUserIDs;  // non-empty: only these senders
  bool AllowAll = false;             // with an empty list: every sender
  std::shared_ptr<pairing::Gate> Pairing;  // approvals and pairing codes; null: none
  std::string InboxDir;              // empty: inbound media are refused with a notice
  LogFn Log;
  std::shared_ptr<base::TimeSource> Clock;  // back-off and pacing waits; null: the real clock
  // Sends a plain text to a chat (the notice about refused media); its
  // errors are ignored.
  std::function<void(const base::Ctx& ctx, const std::string& chat_id, const std::string& text)> Notify;
};

class Poller {
 public:
  Poller(const BotAPI& api, PollerOptions opts);

  // Runs until ctx ends (then returns its error) or getMe is refused for good
  // (then returns that refusal). Handler errors are ignored.
  base::Error Run(const base::Ctx& ctx, transport::MessageHandler* handler);

  // The bot's username; empty before getMe succeeded.
  const std::string& username() const { return username_; }

 private:
  struct Collected;

  base::Error Connect(const base::Ctx& ctx);
  // One getUpdates and the handling of its batch; *progressed tells whether
  // the offset moved.
  base::Error PollOnce(const base::Ctx& ctx, transport::MessageHandler* handler, bool* progressed);
  void Advance(int64_t update_id, bool* progressed);
  void HandleMessage(const base::Ctx& ctx, const tgMessage& m, transport::MessageHandler* handler);
  void HandleCallback(const base::Ctx& ctx, const callbackQuery& q, transport::MessageHandler* handler);
  Collected Collect(const base::Ctx& ctx, const tgMessage& m);
  void ConfirmHandled();
  // The sender check; a stranger in a private chat is offered pairing.
  bool Admitted(const base::Ctx& ctx, int64_t user, int64_t chat, bool private_chat);

  const BotAPI& api_;
  PollerOptions opts_;
  std::string username_;
  int64_t offset_ = 0;
  int64_t confirmed_ = 0;  // the server has confirmed every update below this
};

// The text without every "@username" (any letter case), trimmed; nullopt when
// the username is empty or the text does not mention it.
std::optional<std::string> StripBotMention(std::string_view text, std::string_view username);

}  // namespace parleyd::telegram
