#include "parleyd/transport/telegram/poller.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/text.h"
#include "parleyd/transport/inbox/inbox.h"

namespace parleyd::telegram {

namespace {

using base::Error;
using namespace std::chrono_literals;

constexpr int kPollTimeoutSeconds = 50;
constexpr base::Clock::duration kFirstBackoff = 1s;
constexpr base::Clock::duration kMaxBackoff = 30s;
// Least time between the starts of two polls that brought nothing new.
constexpr base::Clock::duration kMinPollInterval = 1s;
constexpr auto kConfirmTimeout = 1s;
constexpr const char* kNoInboxNotice = "当前未配置附件收件目录，图片/文件/语音已被忽略，请发送文字。";

const Json& AllowedUpdates() {
  static const Json list = Json::array({"message", "callback_query"});
  return list;
}

// A 401 or 404 answer to getMe, by its HTTP status or the API's error code:
// the token is revoked or invalid, or the base URL points elsewhere; retrying
// cannot help.
bool PermanentGetMeFailure(const Error& e, int status) {
  if (status == 401 || status == 404) return true;
  const APIError* a = e.As<APIError>();
  return a && (a->code == 401 || a->code == 404);
}

// Extension from the last "." after the last "/" (dot included), or "".
std::string Ext(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(name.substr(dot));
}

}  // namespace

struct Poller::Collected {
  bool present = false;  // the message carried a medium we consider
  std::optional<transport::Attachment> stored;
};

Poller::Poller(const BotAPI& api, PollerOptions opts) : api_(api), opts_(std::move(opts)) {
  if (!opts_.Clock) opts_.Clock = base::RealTime();
}

bool Poller::Admitted(const base::Ctx& ctx, int64_t user, int64_t chat, bool private_chat) {
  pairing::Facts f;
  f.allow_all = opts_.AllowAll;
  f.direct = private_chat;
  f.users_restricted = !opts_.AllowedUserIDs.empty();
  f.user_listed = opts_.AllowedUserIDs.count(user) > 0;
  const std::string chat_id = std::to_string(chat);
  return pairing::Admit(opts_.Pairing, {"telegram", std::to_string(user), chat_id}, f,
                        [&](const std::string& text) -> Error {
                          if (opts_.Notify) opts_.Notify(ctx, chat_id, text);
                          return Error();
                        });
}

Error Poller::Run(const base::Ctx& ctx, transport::MessageHandler* handler) {
  if (Error e = Connect(ctx)) return e;

  auto delay = kFirstBackoff;
  while (!ctx->Done()) {
    const auto started = opts_.Clock->Now();
    bool progressed = false;
    Error e = PollOnce(ctx, handler, &progressed);
    if (ctx->Done()) break;
    if (e) {
      opts_.Log("debug", "telegram getUpdates failed; retrying",
                Json{{"channel", "telegram"}, {"err", e.message()}, {"delay", base::FormatDuration(delay)}});
      if (opts_.Clock->Sleep(ctx, delay)) break;
      delay = std::min(delay * 2, kMaxBackoff);
      continue;
    }
    delay = kFirstBackoff;
    if (!progressed) {
      const auto now = opts_.Clock->Now();
      if (now < started + kMinPollInterval && opts_.Clock->Sleep(ctx, started + kMinPollInterval - now)) break;
    }
  }
  ConfirmHandled();
  return ctx->Err();
}

Error Poller::Connect(const base::Ctx& ctx) {
  auto delay = kFirstBackoff;
  for (;;) {
    Json me;
    int status = 0;
    Error e = api_.Call(ctx, "getMe", Json::object(), &me, &status);
    if (!e) {
      tgUser user;
      Error de = DecodeUser(me, &user);
      if (!de) {
        username_ = user.username;
        return Error();
      }
      e = Error::Wrap("telegram getMe: decode result", de);
    }
    if (ctx->Done()) return ctx->Err();
    if (PermanentGetMeFailure(e, status)) {
      opts_.Log("error", "telegram bot token rejected", Json{{"channel", "telegram"}, {"err", e.message()}});
      return e;
    }
    opts_.Log("debug", "telegram getMe failed; retrying",
              Json{{"channel", "telegram"}, {"err", e.message()}, {"delay", base::FormatDuration(delay)}});
    if (Error se = opts_.Clock->Sleep(ctx, delay)) return se;
    delay = std::min(delay * 2, kMaxBackoff);
  }
}

void Poller::Advance(int64_t update_id, bool* progressed) {
  if (update_id >= offset_ && update_id < std::numeric_limits<int64_t>::max()) {
    offset_ = update_id + 1;
    *progressed = true;
  }
}

Error Poller::PollOnce(const base::Ctx& ctx, transport::MessageHandler* handler, bool* progressed) {
  Json result;
  const int64_t sent_offset = offset_;
  Error e = api_.Call(
      ctx, "getUpdates",
      Json{{"offset", offset_}, {"timeout", kPollTimeoutSeconds}, {"allowed_updates", AllowedUpdates()}}, &result);
  if (e) return e;
  if (!result.is_array() && !result.is_null()) {
    return Error::New("telegram getUpdates: decode result: result is not a list");
  }
  confirmed_ = std::max(confirmed_, sent_offset);
  if (result.is_null()) return Error();

  // Each update is decoded on its own: one that cannot be read is skipped (its
  // ID, when readable, still advances the offset) instead of stalling the bot
  // on a batch that would fail again on every poll.
  for (const Json& raw : result) {
    if (ctx->Done()) break;  // deliver nothing after cancellation
    update u;
    if (Error de = DecodeUpdate(raw, &u)) {
      int64_t id = 0;
      const Json* id_member = base::FindMember(raw, "update_id");
      const bool has_id = id_member && !id_member->is_null() && !base::GetInt64(raw, "update_id", &id);
      opts_.Log("warn", "telegram update skipped",
                Json{{"channel", "telegram"},
                     {"update_id", has_id ? Json(id) : Json()},
                     {"err", "telegram getUpdates: decode result: " + de.message()}});
      if (has_id) Advance(id, progressed);
      continue;
    }
    if (u.update_id == std::numeric_limits<int64_t>::max()) {
      // No next offset exists for it: refuse it rather than compute one.
      opts_.Log("warn", "telegram update skipped",
                Json{{"channel", "telegram"},
                     {"update_id", u.update_id},
                     {"err", "telegram getUpdates: update_id leaves no next offset"}});
      continue;
    }
    if (u.callback_query) {
      HandleCallback(ctx, *u.callback_query, handler);
    } else if (u.message) {
      HandleMessage(ctx, *u.message, handler);
    }
    Advance(u.update_id, progressed);
  }
  return Error();
}

void Poller::HandleMessage(const base::Ctx& ctx, const tgMessage& m, transport::MessageHandler* handler) {
  if (!m.from) return;
  std::string text = m.text.empty() ? m.caption : m.text;
  if (m.chat.type == "group" || m.chat.type == "supergroup") {
    auto stripped = StripBotMention(text, username_);
    if (!stripped) return;
    text = std::move(*stripped);
  } else if (m.chat.type != "private") {
    return;
  }
  if (!Admitted(ctx, m.from->id, m.chat.id, m.chat.type == "private")) return;
  Collected media = Collect(ctx, m);
  if (media.present && opts_.InboxDir.empty() && opts_.Notify) {
    opts_.Notify(ctx, std::to_string(m.chat.id), kNoInboxNotice);
  }
  if (text.empty() && !media.stored) return;
  transport::InboundMessage in;
  in.Platform = "telegram";
  in.ChatID = std::to_string(m.chat.id);
  in.UserID = std::to_string(m.from->id);
  in.MessageID = std::to_string(m.message_id);
  if (m.reply_to_message) in.ReplyToID = std::to_string(m.reply_to_message->message_id);
  in.Text = std::move(text);
  if (media.stored) in.Attachments.push_back(*media.stored);
  in.ReceivedAt = std::chrono::system_clock::now();
  in.Raw = m;
  (void)handler->HandleInbound(ctx, std::move(in));
}

void Poller::HandleCallback(const base::Ctx& ctx, const callbackQuery& q, transport::MessageHandler* handler) {
  (void)api_.Call(ctx, "answerCallbackQuery", Json{{"callback_query_id", q.id}}, nullptr);
  if (!Admitted(ctx, q.from.id, q.message ? q.message->chat.id : q.from.id, false)) return;
  transport::InboundMessage in;
  in.Platform = "telegram";
  if (q.message) {
    in.ChatID = std::to_string(q.message->chat.id);
    in.MessageID = std::to_string(q.message->message_id);
  } else {
    in.ChatID = std::to_string(q.from.id);
  }
  in.UserID = std::to_string(q.from.id);
  in.ActionID = q.id;
  in.Text = q.data;
  in.ReceivedAt = std::chrono::system_clock::now();
  in.Raw = q;
  (void)handler->HandleInbound(ctx, std::move(in));
}

Poller::Collected Poller::Collect(const base::Ctx& ctx, const tgMessage& m) {
  Collected out;
  std::string file_id, name;
  std::string kind;
  if (!m.photo.empty()) {
    const photoSize* best = &m.photo[0];
    auto area = [](const photoSize& p) { return int64_t{p.width} * p.height; };
    for (const auto& p : m.photo) {
      if (area(p) > area(*best)) best = &p;
    }
    file_id = best->file_id;
    kind = transport::kAttachmentImage;
  } else if (m.document) {
    file_id = m.document->file_id;
    name = m.document->file_name;
    kind = transport::kAttachmentFile;
  } else if (m.voice_file_id) {
    file_id = *m.voice_file_id;
    name = "voice.ogg";
    kind = transport::kAttachmentFile;
  }
  if (file_id.empty()) return out;
  out.present = true;
  if (opts_.InboxDir.empty()) return out;

  auto skipped = [&](const std::string& err) {
    opts_.Log("debug", "telegram media skipped", Json{{"channel", "telegram"}, {"err", err}});
    return out;
  };
  Json file;
  Error e = api_.Call(ctx, "getFile", Json{{"file_id", file_id}}, &file);
  if (e) return skipped(e.message());
  std::string file_path;
  if (file.is_object()) {
    if (Error de = base::GetString(file, "file_path", &file_path)) {
      return skipped(Error::Wrap("telegram getFile: decode result", de).message());
    }
  }
  if (file_path.empty()) return skipped("telegram getFile: empty file_path for " + file_id);
  auto data = api_.Download(ctx, file_path);
  if (!data.ok()) return skipped(data.error().message());

  std::string file_name = inbox::SanitizeForFilename(std::to_string(m.message_id));
  std::string mime;
  if (kind == transport::kAttachmentImage) {
    std::string ext = inbox::GuessImageExt(*data);
    file_name += "-img" + ext;
    mime = inbox::MimeFromExt(ext);
  } else {
    file_name += "-" + inbox::SanitizeForFilename(name.empty() ? std::string("file.bin") : BaseName(name));
    mime = inbox::MimeFromExt(Ext(name));
  }
  auto path = inbox::Persist(opts_.InboxDir, file_name, *data);
  if (!path.ok()) return skipped(path.error().message());
  transport::Attachment att;
  att.Kind = kind;
  att.Name = BaseName(*path);
  att.MimeType = mime;
  att.URL = *path;
  out.stored = std::move(att);
  return out;
}

// Confirms the handled updates so that the next Poller (a rebuilt transport
// begins at offset 0) does not receive them again.
void Poller::ConfirmHandled() {
  if (offset_ <= confirmed_) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kConfirmTimeout);
  (void)api_.Call(ctx, "getUpdates", Json{{"offset", offset_}, {"timeout", 0}, {"allowed_updates", AllowedUpdates()}},
                  nullptr);
  cancel();
}

std::optional<std::string> StripBotMention(std::string_view text, std::string_view username) {
  if (username.empty()) return std::nullopt;
  const std::string lower = base::AsciiLower(text);
  const std::string needle = "@" + base::AsciiLower(username);
  if (lower.find(needle) == std::string::npos) return std::nullopt;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = lower.find(needle, pos);
    if (hit == std::string::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return std::string(base::TrimSpace(out));
}

}  // namespace parleyd::telegram
