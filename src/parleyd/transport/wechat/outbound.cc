// Outbound WeChat messages: text, images and files within the per-peer
// quota, and typing indicators.
#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "parleyd/transport/wechat/wechat.h"

namespace parleyd::wechat {

namespace {

using base::Error;

}  // namespace

std::string flattenOutbound(const transport::OutboundMessage& msg) {
  if (!msg.Text.empty()) return msg.Text;
  std::string out;
  for (size_t i = 0; i < msg.Blocks.size(); i++) {
    if (i) out += "\n";
    out += msg.Blocks[i].Text;
  }
  return out;
}

std::string Transport::contextTokenFor(const std::string& peer, const char* warning) {
  std::string token = store_->ContextToken(peer);
  if (token.empty()) log_->Warn(warning, {{"peer", peer}});
  return token;
}

base::Result<std::string> Transport::SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                                 const transport::OutboundMessage& msg) {
  if (chat_id.empty()) return Error::New("wechat: chatID required");
  const std::string text = flattenOutbound(msg);
  if (text.empty()) return Error::New("wechat: empty outbound message");
  if (!quota_.CanSend(chat_id)) {
    log_->Warn("wechat quota exhausted, refusing send", {{"peer", chat_id}});
    return ErrQuotaExhausted();
  }
  const std::string token = contextTokenFor(chat_id, "wechat sending without context_token (proactive push)");
  auto id = client_->SendText(ctx, chat_id, text, token);
  if (!id.ok()) return Error::Wrap("wechat send", id.error());
  quota_.RecordSend(chat_id);
  log_->Debug("wechat send ok", {{"peer", chat_id}, {"client_id", *id}, {"remaining", quota_.Remaining(chat_id)}});
  return *id;
}

base::Result<std::string> Transport::SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                                    const transport::OutboundAttachment& att) {
  if (chat_id.empty()) return Error::New("wechat: chatID required");
  if (att.Path.empty()) return Error::New("wechat: attachment path required");
  if (!quota_.CanSend(chat_id)) {
    log_->Warn("wechat quota exhausted, refusing attachment send", {{"peer", chat_id}, {"kind", att.Kind}});
    return ErrQuotaExhausted();
  }
  auto data = base::ReadFile(att.Path);
  if (!data.ok()) return Error::Wrap("wechat: read attachment", data.error());
  if (data->empty()) return Error::New("wechat: attachment is empty");
  const std::string token =
      contextTokenFor(chat_id, "wechat sending attachment without context_token (proactive push)");
  if (att.Kind != transport::kAttachmentImage && att.Kind != transport::kAttachmentFile && !att.Kind.empty()) {
    return Error::New("wechat: unsupported attachment kind " + base::Quote(att.Kind));
  }
  base::Result<std::string> id = att.Kind == transport::kAttachmentImage
                                     ? client_->SendImage(ctx, chat_id, *data, token)
                                     : client_->SendFile(ctx, chat_id, *data, base::BaseName(att.Path), token);
  if (!id.ok()) return Error::Wrap("wechat send attachment", id.error());
  quota_.RecordSend(chat_id);
  if (!att.Caption.empty()) {
    if (quota_.CanSend(chat_id)) {
      auto cap = client_->SendText(ctx, chat_id, att.Caption, token);
      if (cap.ok()) {
        quota_.RecordSend(chat_id);
      } else {
        log_->Warn("wechat attachment caption send failed", {{"peer", chat_id}, {"error", cap.error().message()}});
      }
    } else {
      log_->Info("wechat skipping caption: quota exhausted", {{"peer", chat_id}});
    }
  }
  log_->Debug("wechat attachment send ok", {{"peer", chat_id},
                                            {"kind", att.Kind},
                                            {"client_id", *id},
                                            {"bytes", data->size()},
                                            {"remaining", quota_.Remaining(chat_id)}});
  return *id;
}

Error Transport::ShowTyping(const base::Ctx& ctx, const std::string& chat_id) {
  if (chat_id.empty()) return Error::New("wechat: chatID required");
  return client_->SendTyping(ctx, chat_id, store_->ContextToken(chat_id), true);
}

}  // namespace parleyd::wechat
