// Inbound side of the Discord transport: created messages, button presses
// and the download of inbound attachments into the inbox.
#include <algorithm>

#include "base/text.h"
#include "parleyd/transport/discord/discord.h"
#include "parleyd/transport/inbox/inbox.h"

namespace parleyd::discord {

namespace {

using base::Error;

constexpr const char* kNoInboxNotice = "暂不支持接收文件：网关未配置收件目录，请仅发送文字。";
constexpr int kInteractionMessageComponent = 3;

std::string ExtOf(const std::string& name) {
  size_t slash = name.find_last_of('/');
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return name.substr(dot);
}

std::string BaseOf(const std::string& name) {
  std::string s = name;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.find_last_of('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

bool Transport::Admitted(const std::string& guild, const std::string& channel, const std::string& user, bool direct) {
  pairing::Facts f;
  f.allow_all = opts_.AllowAll;
  f.direct = direct;
  f.users_restricted = !allowed_users_.empty();
  f.user_listed = allowed_users_.count(user) > 0;
  // The guild list applies in guilds only; direct messages have no guild.
  if (!guild.empty()) {
    f.places_restricted = !allowed_guilds_.empty();
    f.place_listed = allowed_guilds_.count(guild) > 0;
  }
  return pairing::Admit(opts_.Pairing, {"discord", user, channel}, f, [&](const std::string& text) -> Error {
    notify_(done_, channel, text);
    return Error();
  });
}

void Transport::HandleMessage(const Message& m, transport::MessageHandler* handler) {
  if (!m.author || m.author->bot || !m.webhook_id.empty()) return;
  const std::string bot = BotUserID();
  if (!bot.empty() && m.author->id == bot) return;
  std::string content = m.content;
  if (!m.guild_id.empty()) {
    if (bot.empty()) return;
    bool mentioned = std::any_of(m.mentions.begin(), m.mentions.end(), [&](const User& u) { return u.id == bot; });
    if (!mentioned) return;
    content = StripUserMention(std::move(content), bot);
  }
  if (!Admitted(m.guild_id, m.channel_id, m.author->id, m.guild_id.empty())) return;

  transport::InboundMessage in;
  in.Platform = "discord";
  in.ChatID = m.channel_id;
  in.UserID = m.author->id;
  in.MessageID = m.id;
  in.ReplyToID = m.referenced_message_id;
  in.Text = std::string(base::TrimSpace(content));
  if (!m.attachments.empty()) {
    if (opts_.InboxDir.empty()) {
      notify_(done_, m.channel_id, kNoInboxNotice);
    } else {
      for (const Attachment& a : m.attachments) {
        if (a.url.empty()) continue;
        auto got = FetchInboundAttachment(done_, m.id, a);
        if (!got.ok()) {
          opts_.Log("warn", "discord attachment skipped", Json{{"err", got.error().message()}, {"message", m.id}});
          continue;
        }
        in.Attachments.push_back(std::move(*got));
      }
    }
  }
  if (in.Text.empty() && in.Attachments.empty()) return;
  in.ReceivedAt = std::chrono::system_clock::now();
  in.Raw = m;
  (void)handler->HandleInbound(done_, std::move(in));
}

void Transport::HandleInteraction(const Interaction& in, transport::MessageHandler* handler) {
  if (in.type != kInteractionMessageComponent || !in.has_component_data) return;
  std::string presser;
  if (in.member_user && !in.member_user->id.empty()) {
    presser = in.member_user->id;
  } else if (in.user) {
    presser = in.user->id;
  }
  if (presser.empty()) return;
  if (!Admitted(in.guild_id, in.channel_id, presser, false)) return;
  // Discord drops an interaction not answered within three seconds; a later
  // answer is of no use, and must not hold up the presses behind it.
  auto [actx, acancel] = base::WithTimeout(done_, kInteractionAckWindow);
  Error ack_err = ack_(actx, in);
  acancel();
  if (ack_err) {
    opts_.Log("warn", "discord interaction acknowledgement failed", Json{{"err", ack_err.message()}});
  }
  transport::InboundMessage msg;
  msg.Platform = "discord";
  msg.ChatID = in.channel_id;
  msg.UserID = presser;
  msg.MessageID = in.message_id;
  msg.Text = in.custom_id;
  msg.ActionID = in.id;
  msg.ReceivedAt = std::chrono::system_clock::now();
  msg.Raw = in;
  (void)handler->HandleInbound(done_, std::move(msg));
}

base::Result<transport::Attachment> Transport::FetchInboundAttachment(const base::Ctx& ctx,
                                                                      const std::string& message_id,
                                                                      const Attachment& att) {
  httpx::Request req;
  req.method = "GET";
  req.url = att.url;
  if (req.url.rfind("http://", 0) != 0 && req.url.rfind("https://", 0) != 0) {
    return Error::Wrap("discord attachment request", Error::New("not an http(s) URL"));
  }
  req.max_body = kMaxAttachmentBytes;
  auto resp = download_.Do(ctx, req);
  if (!resp.ok()) {
    if (resp.error().Is(httpx::ErrBodyTooLarge())) {
      return Error::New("discord attachment exceeds " + std::to_string(kMaxAttachmentBytes) + "-byte cap");
    }
    return Error::Wrap("discord attachment download", resp.error());
  }
  if (resp->status != 200) return Error::New("discord attachment download: status " + std::to_string(resp->status));
  std::string base = att.filename.empty() ? "file.bin" : BaseOf(att.filename);
  std::string name = inbox::SanitizeForFilename(message_id) + "-" + base;
  auto path = inbox::Persist(opts_.InboxDir, name, resp->body);
  if (!path.ok()) return path.error();
  transport::Attachment out;
  out.MimeType = att.content_type.empty() ? inbox::MimeFromExt(ExtOf(att.filename)) : att.content_type;
  out.Kind = att.content_type.rfind("image/", 0) == 0 ? transport::kAttachmentImage : transport::kAttachmentFile;
  out.Name = BaseOf(*path);
  out.URL = *path;
  return out;
}

}  // namespace parleyd::discord
