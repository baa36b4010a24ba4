// The Slack transport's inbound side: what happens to each Socket Mode
// envelope once it has been acknowledged. Events API direct messages (plain
// ones and file shares) and channel mentions of the bot, and block_actions
// button presses, pass the two allowlists and become InboundMessages for the
// handler; files are downloaded with the bot token and stored as inbox files
// first. Everything else is ignored, and handler errors are dropped (Slack
// has already been acknowledged).
//
// Thread safety: an Inbound belongs to the transport's event thread, which
// calls Dispatch one envelope at a time. The download and notice functions it
// is given must be safe to call from that thread.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "parleyd/pairing/gate.h"
#include "parleyd/transport/slack/socket_mode.h"
#include "parleyd/transport/slack/web_api.h"
#include "parleyd/transport/transport.h"

namespace parleyd::slack {

inline constexpr const char* kNoInboxNotice =
    "当前网关未配置附件收件目录，暂时无法接收文件，请发送文字消息。";

struct InboundOptions {
  std::set<std::string> AllowedUserIDs;     // non-empty: only these users
  std::set<std::string> AllowedChannelIDs;  // non-empty: only these channels; their members may mention the bot
  bool AllowAll = false;                    // empty lists and allowAll: everybody
  std::shared_ptr<pairing::Gate> Pairing;   // null: unlisted senders are refused without a code
  std::string InboxDir;                     // empty: inbound files are refused
  std::string BotUserID;
  LogFn Log;
  // GET of a private file URL with the bot token.
  std::function<base::Result<std::string>(const base::Ctx& ctx, const std::string& url)> Download;
  // Posts a plain text to a chat (errors ignored).
  std::function<void(const base::Ctx& ctx, const std::string& chat_id, const std::string& text)> Notify;
};

class Inbound {
 public:
  explicit Inbound(InboundOptions opts) : opts_(std::move(opts)) {}

  void Dispatch(const base::Ctx& ctx, const Envelope& env, transport::MessageHandler* handler);

  base::Error HandleEventsAPI(const base::Ctx& ctx, const Json& payload, transport::MessageHandler* handler);
  base::Error HandleInteractive(const base::Ctx& ctx, const Json& payload, transport::MessageHandler* handler);

 private:
  // The sender check; direct: a direct message (a stranger there is offered
  // pairing).
  bool Allowed(const base::Ctx& ctx, const std::string& user, const std::string& channel, bool direct);
  base::Error Forward(const base::Ctx& ctx, transport::InboundMessage msg, const Json& files,
                      transport::MessageHandler* handler);
  std::vector<transport::Attachment> CollectFiles(const base::Ctx& ctx, const std::string& ts, const Json& files);

  InboundOptions opts_;
};

// The text without every mention of the bot ("<@ID>" or "<@ID|name>"), with
// white space trimmed from both ends; only trimmed when the ID is empty.
std::string StripBotMention(std::string_view text, std::string_view bot_user_id);

}  // namespace parleyd::slack
