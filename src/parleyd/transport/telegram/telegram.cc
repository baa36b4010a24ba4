#include "parleyd/transport/telegram/telegram.h"

#include <tuple>

#include "base/text.h"

namespace parleyd::telegram {

namespace {

using base::Error;

std::string TrimmedBaseURL(const std::string& configured) {
  std::string url = configured.empty() ? std::string(kDefaultBaseURL) : configured;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool DescriptionContains(const Error& e, std::string_view what) {
  const APIError* a = e.As<APIError>();
  return a && a->description.find(what) != std::string::npos;
}

// Sends text with parse_mode HTML; on "can't parse entities" repeats the call
// once with the unconverted text and no parse mode.
template <typename CallFn>
Error CallWithFallback(const std::string& markdown, Json params, CallFn call) {
  params["text"] = MarkdownToHTML(markdown);
  params["parse_mode"] = "HTML";
  Error e = call(params);
  if (e && DescriptionContains(e, "can't parse entities")) {
    params["text"] = markdown;
    params.erase("parse_mode");
    e = call(params);
  }
  return e;
}

std::string MessageIDOf(const Json& result) {
  int64_t id = 0;
  if (result.is_object()) {
    auto it = result.find("message_id");
    if (it != result.end() && it->is_number_integer()) id = it->get<int64_t>();
  }
  return std::to_string(id);
}

// The Bot API accepts only a fixed list of reaction emoji. The status marks
// that are not on it go out as the nearest ones that are.
const std::string& ReactionEmoji(const std::string& emoji) {
  static const std::string kThumbsUp = "👍", kThumbsDown = "👎";
  if (emoji == "✅") return kThumbsUp;
  if (emoji == "❌") return kThumbsDown;
  return emoji;
}

Error ParseMessageID(const std::string& prefix, const std::string& message_id, int64_t* id) {
  if (Error pe = ParseInt64(message_id, id))
    return Error::Wrap(prefix + ": bad message id " + base::Quote(message_id), pe);
  return Error();
}

}  // namespace

Json BotCommands() {
  return Json::array({
      {{"command", "new"}, {"description", "开启新会话（清空上下文）"}},
      {{"command", "whoami"}, {"description", "查看当前用户、会话与连接池状态"}},
      {{"command", "help"}, {"description", "显示帮助"}},
      {{"command", "stop"}, {"description", "停止当前正在进行的任务"}},
  });
}

std::optional<Json> BuildInlineKeyboard(const std::vector<std::vector<transport::Button>>& rows) {
  Json out_rows = Json::array();
  for (const auto& row : rows) {
    if (row.empty()) continue;
    Json r = Json::array();
    for (const auto& b : row) {
      std::string value = b.Value.size() > 64 ? b.Value.substr(0, base::Utf8CutPoint(b.Value, 64)) : b.Value;
      r.push_back(Json{{"text", b.Text}, {"callback_data", value}});
    }
    out_rows.push_back(std::move(r));
  }
  if (out_rows.empty()) return std::nullopt;
  return Json{{"inline_keyboard", std::move(out_rows)}};
}

base::Result<std::shared_ptr<Transport>> Transport::New(Options opts) {
  if (opts.BotToken.empty()) return Error::New("telegram transport: BotToken is required");
  return std::shared_ptr<Transport>(new Transport(std::move(opts)));
}

Transport::Transport(Options opts) : opts_(std::move(opts)), api_(TrimmedBaseURL(opts_.BaseURL), opts_.BotToken) {
  std::tie(done_, fire_done_) = base::WithCancel(base::Background());
}

Transport::~Transport() { fire_done_(); }

transport::Capabilities Transport::Capabilities() const {
  transport::Capabilities c;
  c.SupportsMessageEdit = true;
  c.SupportsCards = false;
  c.SupportsButtons = true;
  c.SupportsFileUpload = true;
  c.SupportsThreads = true;
  c.SupportsReactions = true;
  c.MaxMessageLength = 4096;
  c.DeferUntilTurnEnd = false;
  return c;
}

base::Error Transport::Start(const base::Ctx& parent, transport::MessageHandler* handler) {
  if (closed_.load()) return Error::New("telegram: Start called after Stop");
  auto [ctx, cancel] = base::WithCancel(parent);
  // Stop fires done_, which ends this Start.
  base::Subscription watcher = done_->OnCancel([cancel = cancel] { cancel(); });

  PollerOptions popts;
  popts.AllowedUserIDs.insert(opts_.AllowedUserIDs.begin(), opts_.AllowedUserIDs.end());
  popts.AllowAll = opts_.AllowAll;
  popts.Pairing = opts_.Pairing;
  popts.InboxDir = opts_.InboxDir;
  popts.Log = opts_.Log;
  popts.Clock = opts_.Clock;
  popts.Notify = [this](const base::Ctx& c, const std::string& chat_id, const std::string& text) {
    transport::OutboundMessage notice;
    notice.Text = text;
    (void)SendMessage(c, chat_id, notice);
  };
  if (popts.AllowedUserIDs.empty() && popts.AllowAll) {
    opts_.Log("warn", "telegram allowlist is empty; messages from every sender are accepted",
              Json{{"channel", "telegram"}});
  }
  // The command menu of the chat client; the bot works without it.
  if (Error ce = api_.Call(ctx, "setMyCommands", Json{{"commands", BotCommands()}}, nullptr);
      ce && !ctx->Done()) {
    opts_.Log("warn", "telegram setMyCommands failed; the command menu stays as it was",
              Json{{"channel", "telegram"}, {"err", ce.message()}});
  }
  Poller poller(api_, std::move(popts));
  Error e = poller.Run(ctx, handler);
  cancel();
  return e;
}

base::Error Transport::Stop() {
  closed_.store(true);
  fire_done_();
  return Error();
}

base::Result<std::string> Transport::SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                                 const transport::OutboundMessage& msg) {
  Json params = {{"chat_id", chat_id}};
  int64_t reply_to = 0;
  if (!msg.ReplyToID.empty() && !ParseInt64(msg.ReplyToID, &reply_to)) {
    params["reply_parameters"] = Json{{"message_id", reply_to}};
  }
  if (auto kb = BuildInlineKeyboard(msg.Buttons)) params["reply_markup"] = *kb;
  Json result;
  Error e =
      CallWithFallback(msg.Text, params, [&](const Json& p) { return api_.Call(ctx, "sendMessage", p, &result); });
  if (e) return Error::Wrap("telegram send", e);
  return MessageIDOf(result);
}

base::Error Transport::EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                   const transport::OutboundMessage& msg) {
  int64_t id = 0;
  if (Error pe = ParseMessageID("telegram edit", message_id, &id)) return pe;
  Json params = {{"chat_id", chat_id}, {"message_id", id}};
  if (auto kb = BuildInlineKeyboard(msg.Buttons)) params["reply_markup"] = *kb;
  Error e =
      CallWithFallback(msg.Text, params, [&](const Json& p) { return api_.Call(ctx, "editMessageText", p, nullptr); });
  if (e && DescriptionContains(e, "message is not modified")) return Error();
  if (e) return Error::Wrap("telegram edit", e);
  return Error();
}

base::Error Transport::DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) {
  int64_t id = 0;
  if (Error pe = ParseMessageID("telegram delete", message_id, &id)) return pe;
  Error e = api_.Call(ctx, "deleteMessage", Json{{"chat_id", chat_id}, {"message_id", id}}, nullptr);
  if (e) return Error::Wrap("telegram delete", e);
  return Error();
}

base::Error Transport::EndStream(const base::Ctx&, const std::string&, const std::string&) { return Error(); }

base::Error Transport::ShowTyping(const base::Ctx& ctx, const std::string& chat_id) {
  Error e = api_.Call(ctx, "sendChatAction", Json{{"chat_id", chat_id}, {"action", "typing"}}, nullptr);
  if (e) return Error::Wrap("telegram typing", e);
  return Error();
}

base::Result<std::string> Transport::SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                                    const transport::OutboundAttachment& att) {
  if (chat_id.empty()) return Error::New("telegram: chatID required");
  if (att.Path.empty()) return Error::New("telegram: attachment path required");
  const bool image = att.Kind == transport::kAttachmentImage;
  Json result;
  Error e = api_.Upload(ctx, image ? "sendPhoto" : "sendDocument", image ? "photo" : "document", chat_id, att.Path,
                        att.Caption, &result);
  if (e) return e;
  return MessageIDOf(result);
}

base::Error Transport::AddReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                   const std::string& emoji) {
  int64_t id = 0;
  if (Error pe = ParseMessageID("telegram reaction", message_id, &id)) return pe;
  Json reaction = Json::array({Json{{"type", "emoji"}, {"emoji", ReactionEmoji(emoji)}}});
  Error e = api_.Call(ctx, "setMessageReaction", Json{{"chat_id", chat_id}, {"message_id", id}, {"reaction", reaction}},
                      nullptr);
  if (e) return Error::Wrap("telegram reaction", e);
  return Error();
}

base::Error Transport::RemoveReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                      const std::string&) {
  int64_t id = 0;
  if (Error pe = ParseMessageID("telegram reaction", message_id, &id)) return pe;
  Error e = api_.Call(ctx, "setMessageReaction",
                      Json{{"chat_id", chat_id}, {"message_id", id}, {"reaction", Json::array()}}, nullptr);
  if (e) return Error::Wrap("telegram reaction", e);
  return Error();
}

}  // namespace parleyd::telegram
