#include "parleyd/transport/slack/inbound.h"

#include <chrono>

#include "base/path.h"
#include "base/text.h"
#include "parleyd/transport/inbox/inbox.h"

namespace parleyd::slack {

namespace {

using base::Error;

std::string Ext(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(name.substr(dot));
}

struct MessageFields {
  std::string type, subtype, channel, channel_type, user, bot_id, text, ts, thread_ts;
  Json files = Json::array();
};

Error DecodeMessageFields(const Json& ev, MessageFields* m) {
  for (auto [key, out] : {std::pair<const char*, std::string*>{"type", &m->type},
                          {"subtype", &m->subtype},
                          {"channel", &m->channel},
                          {"channel_type", &m->channel_type},
                          {"user", &m->user},
                          {"bot_id", &m->bot_id},
                          {"text", &m->text},
                          {"ts", &m->ts},
                          {"thread_ts", &m->thread_ts}}) {
    if (Error e = base::GetString(ev, key, out)) return e;
  }
  const Json* files = nullptr;
  if (Error e = base::GetArray(ev, "files", &files)) return e;
  m->files = files ? *files : Json::array();
  // Files of the message record an event may carry.
  const Json* inner = nullptr;
  if (Error e = base::GetObject(ev, "message", &inner)) return e;
  if (inner) {
    const Json* more = nullptr;
    if (Error e = base::GetArray(*inner, "files", &more)) return e;
    if (more) m->files.insert(m->files.end(), more->begin(), more->end());
  }
  return Error();
}

}  // namespace

std::string StripBotMention(std::string_view text, std::string_view bot_user_id) {
  if (bot_user_id.empty()) return std::string(base::TrimSpace(text));
  const std::string open = "<@" + std::string(bot_user_id);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, open.size(), open) == 0) {
      size_t j = i + open.size();
      if (j < text.size() && text[j] == '>') {
        i = j + 1;
        continue;
      }
      if (j < text.size() && text[j] == '|') {
        size_t close = text.find('>', j + 1);
        if (close != std::string_view::npos) {
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    i++;
  }
  return std::string(base::TrimSpace(out));
}

bool Inbound::Allowed(const base::Ctx& ctx, const std::string& user, const std::string& channel, bool direct) {
  pairing::Facts f;
  f.allow_all = opts_.AllowAll;
  f.direct = direct;
  f.users_restricted = !opts_.AllowedUserIDs.empty();
  f.user_listed = opts_.AllowedUserIDs.count(user) > 0;
  f.places_restricted = !opts_.AllowedChannelIDs.empty();
  f.place_listed = opts_.AllowedChannelIDs.count(channel) > 0;
  return pairing::Admit(opts_.Pairing, {"slack", user, channel}, f, [&](const std::string& text) -> Error {
    if (opts_.Notify) opts_.Notify(ctx, channel, text);
    return Error();
  });
}

void Inbound::Dispatch(const base::Ctx& ctx, const Envelope& env, transport::MessageHandler* handler) {
  if (!env.payload.is_object()) return;
  Error e;
  if (env.type == "events_api") {
    e = HandleEventsAPI(ctx, env.payload, handler);
  } else if (env.type == "interactive") {
    e = HandleInteractive(ctx, env.payload, handler);
  }
  if (e) opts_.Log("debug", "slack event not handled", Json{{"channel", "slack"}, {"type", env.type}, {"err", e.message()}});
}

Error Inbound::HandleEventsAPI(const base::Ctx& ctx, const Json& payload, transport::MessageHandler* handler) {
  std::string outer;
  if (Error e = base::GetString(payload, "type", &outer)) return e;
  if (outer != "event_callback") return Error();
  const Json* ev = nullptr;
  if (Error e = base::GetObject(payload, "event", &ev)) return e;
  if (!ev) return Error();
  MessageFields m;
  if (Error e = DecodeMessageFields(*ev, &m)) return e;

  transport::InboundMessage msg;
  msg.Platform = "slack";
  msg.ChatID = m.channel;
  msg.UserID = m.user;
  msg.MessageID = m.ts;
  msg.ReplyToID = m.thread_ts;
  msg.Raw = *ev;
  if (m.type == "message") {
    if (m.channel_type != "im") return Error();
    // A message with a file arrives as "file_share"; every other subtype
    // (edits, joins, bot messages, ...) is not a user's new message.
    if (!m.subtype.empty() && m.subtype != "file_share") return Error();
    if (!m.bot_id.empty() || m.user.empty() || m.user == opts_.BotUserID) return Error();
    if (!Allowed(ctx, m.user, m.channel, true)) return Error();
    msg.Text = std::string(base::TrimSpace(m.text));
    return Forward(ctx, std::move(msg), m.files, handler);
  }
  if (m.type == "app_mention") {
    if (!m.bot_id.empty() || m.user.empty() || m.user == opts_.BotUserID) return Error();
    if (!m.channel.empty() && m.channel[0] == 'D') return Error();
    if (!Allowed(ctx, m.user, m.channel, false)) return Error();
    msg.Text = StripBotMention(m.text, opts_.BotUserID);
    return Forward(ctx, std::move(msg), m.files, handler);
  }
  return Error();
}

Error Inbound::Forward(const base::Ctx& ctx, transport::InboundMessage msg, const Json& files,
                       transport::MessageHandler* handler) {
  if (!files.empty()) {
    if (!opts_.InboxDir.empty()) {
      msg.Attachments = CollectFiles(ctx, msg.MessageID, files);
    } else if (msg.Text.empty()) {
      if (opts_.Notify) opts_.Notify(ctx, msg.ChatID, kNoInboxNotice);
      return Error();
    }
  }
  if (msg.Text.empty() && msg.Attachments.empty()) return Error();
  msg.ReceivedAt = std::chrono::system_clock::now();
  return handler->HandleInbound(ctx, std::move(msg));
}

std::vector<transport::Attachment> Inbound::CollectFiles(const base::Ctx& ctx, const std::string& ts,
                                                         const Json& files) {
  std::vector<transport::Attachment> out;
  for (size_t i = 0; i < files.size(); i++) {
    const Json& f = files[i];
    if (!f.is_object()) continue;
    std::string url, name, mimetype;
    if (base::GetString(f, "url_private_download", &url) || base::GetString(f, "name", &name) ||
        base::GetString(f, "mimetype", &mimetype)) {
      continue;
    }
    if (url.empty()) continue;
    auto data = opts_.Download ? opts_.Download(ctx, url) : base::Result<std::string>(Error::New("no downloader"));
    if (!data.ok()) {
      opts_.Log("warn", "slack file download failed", Json{{"channel", "slack"}, {"err", data.error().message()}});
      continue;
    }
    if (name.empty()) name = "file-" + std::to_string(i);
    const std::string stored_name = inbox::SanitizeForFilename(ts) + "-" + base::BaseName(name);
    auto path = inbox::Persist(opts_.InboxDir, stored_name, *data);
    if (!path.ok()) {
      opts_.Log("warn", "slack file not stored", Json{{"channel", "slack"}, {"err", path.error().message()}});
      continue;
    }
    transport::Attachment a;
    a.Kind = mimetype.rfind("image/", 0) == 0 ? transport::kAttachmentImage : transport::kAttachmentFile;
    a.Name = base::BaseName(*path);
    a.MimeType = mimetype.empty() ? inbox::MimeFromExt(Ext(name)) : mimetype;
    a.URL = *path;
    out.push_back(std::move(a));
  }
  return out;
}

Error Inbound::HandleInteractive(const base::Ctx& ctx, const Json& payload, transport::MessageHandler* handler) {
  std::string type, callback_id, user, channel, ts;
  if (Error e = base::GetString(payload, "type", &type)) return e;
  if (type != "block_actions") return Error();
  if (Error e = base::GetString(payload, "callback_id", &callback_id)) return e;
  const Json* obj = nullptr;
  if (Error e = base::GetObject(payload, "user", &obj)) return e;
  if (obj) {
    if (Error e = base::GetString(*obj, "id", &user)) return e;
  }
  if (Error e = base::GetObject(payload, "channel", &obj)) return e;
  if (obj) {
    if (Error e = base::GetString(*obj, "id", &channel)) return e;
  }
  if (Error e = base::GetObject(payload, "message", &obj)) return e;
  if (obj) {
    if (Error e = base::GetString(*obj, "ts", &ts)) return e;
  }
  if (ts.empty() || channel.empty()) {
    if (Error e = base::GetObject(payload, "container", &obj)) return e;
    if (obj) {
      if (ts.empty()) {
        if (Error e = base::GetString(*obj, "message_ts", &ts)) return e;
      }
      if (channel.empty()) {
        if (Error e = base::GetString(*obj, "channel_id", &channel)) return e;
      }
    }
  }
  if (!Allowed(ctx, user, channel, false)) return Error();
  const Json* actions = nullptr;
  if (Error e = base::GetArray(payload, "actions", &actions)) return e;
  if (!actions) return Error();
  for (const Json& a : *actions) {
    if (!a.is_object()) continue;
    std::string action_id, value;
    if (Error e = base::GetString(a, "action_id", &action_id)) return e;
    if (Error e = base::GetString(a, "value", &value)) return e;
    transport::InboundMessage msg;
    msg.Platform = "slack";
    msg.ChatID = channel;
    msg.UserID = user;
    msg.MessageID = ts;
    msg.Text = value;
    msg.ActionID = action_id.empty() ? callback_id : action_id;
    msg.ReceivedAt = std::chrono::system_clock::now();
    msg.Raw = payload;
    if (Error e = handler->HandleInbound(ctx, std::move(msg))) return e;
  }
  return Error();
}

}  // namespace parleyd::slack
