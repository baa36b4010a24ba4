// The Telegram transport: one Telegram bot reached through the Bot API over
// HTTPS. Start long-polls getUpdates and hands private messages, group
// messages that mention the bot, and inline-button presses to the router;
// inbound photos, documents and voice notes are stored as inbox files. Sends
// and edits render the agent's Markdown as Telegram HTML (MarkdownToHTML) and
// fall back to the plain text when Telegram cannot parse the markup. Also
// implements Reactor (message reactions).
//
// The bot token is part of every request path; it never appears in an error
// text or a log line (every error is scrubbed before it leaves this package).
//
// Thread safety: every operation except Start may be called from any thread
// at any time, also while Start polls; they share one HTTP client and touch no
// mutable state. Start runs on the caller's thread, is called at most once,
// and hands updates to the handler one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "parleyd/httpx/httpx.h"
#include "parleyd/transport/transport.h"

namespace parleyd::telegram {

inline constexpr const char* kDefaultBaseURL = "https://api.telegram.org";
// Largest inbound file that is downloaded (50 MiB).
inline constexpr int64_t kMaxDownloadBytes = 52428800;

// Where the transport's log lines go: a level ("debug", "info", "warn",
// "error"), a fixed English message and named fields. Host mode turns each
// call into a log frame; standalone mode writes it to its logger. An empty
// LogFn drops the lines. Called from the thread running Start.
struct LogFn {
  std::function<void(const std::string& level, const std::string& message, const nlohmann::json& fields)> fn;
  void operator()(const std::string& level, const std::string& message,
                  const nlohmann::json& fields = nlohmann::json::object()) const {
    if (fn) fn(level, message, fields);
  }
};

struct Options {
  std::string BotToken;                 // required
  std::string BaseURL;                  // empty: kDefaultBaseURL; trailing "/" removed
  std::vector<int64_t> AllowedUserIDs;  // empty: every sender is accepted
  std::string InboxDir;                 // empty: inbound media are refused with a notice
  LogFn Log;
};

// The Bot API's refusal of a call: text "api error %d: %s". Found in an
// error's chain with As<APIError>().
struct APIError {
  int code = 0;
  std::string description;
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

  base::Error AddReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const std::string& emoji) override;
  base::Error RemoveReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                             const std::string& emoji) override;

  // Learned from getMe; empty before. Read only on Start's thread.
  const std::string& bot_username() const { return username_; }

 private:
  struct Impl;
  explicit Transport(Options opts);

  Options opts_;
  std::unique_ptr<Impl> impl_;
  std::string username_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> started_{false};
  base::Ctx done_;
  base::CancelFunc fire_done_;
};

// Renders the agent's Markdown as Telegram HTML: fenced code blocks, inline
// code, **bold**, *italic* and [links](url); everything else is escaped.
std::string MarkdownToHTML(std::string_view md);
// Escapes & < > (not quotes).
std::string EscapeHTML(std::string_view s);
// The text without every "@username" (any letter case), trimmed; nullopt when
// the username is empty or the text does not mention it.
std::optional<std::string> StripBotMention(std::string_view text, std::string_view username);
// {"inline_keyboard": rows} from button rows (values cut to 64 bytes on a
// character boundary, empty rows left out); nullopt when no row remains.
std::optional<nlohmann::json> BuildInlineKeyboard(const std::vector<std::vector<transport::Button>>& rows);

}  // namespace parleyd::telegram
