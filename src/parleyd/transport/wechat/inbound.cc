// Inbound WeChat messages: text extraction, message IDs, and images and
// files fetched from the CDN, decrypted and stored as inbox files.
#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "parleyd/ilink/url_policy.h"
#include "parleyd/ilink/media.h"
#include "parleyd/transport/inbox/inbox.h"
#include "parleyd/transport/wechat/wechat.h"

namespace parleyd::wechat {

namespace {

using base::Error;

std::string extOf(std::string_view name) {
  const std::string base = base::BaseName(name);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// The quote header parts of a text item that quotes something other than
// media: the reference's title, then the quoted text.
std::string withQuote(const ilink::MessageItem& item) {
  const std::string& text = item.text_item->text;
  if (!item.ref_msg) return text;
  const ilink::RefMessage& ref = *item.ref_msg;
  const ilink::MessageItem* quoted = ref.message_item.get();
  if (quoted && quoted->type >= ilink::kItemImage && quoted->type <= ilink::kItemVideo) return text;
  std::vector<std::string> parts;
  if (!ref.title.empty()) parts.push_back(ref.title);
  if (quoted && quoted->type == ilink::kItemText && quoted->text_item && !quoted->text_item->text.empty()) {
    parts.push_back(quoted->text_item->text);
  }
  if (parts.empty()) return text;
  std::string out = "[引用: ";
  for (size_t i = 0; i < parts.size(); i++) out += (i ? " | " : "") + parts[i];
  return out + "]\n" + text;
}

}  // namespace

std::string formatMessageID(const ilink::WeixinMessage& m) {
  if (m.message_id != 0) return "wx-" + std::to_string(m.message_id);
  if (!m.client_id.empty()) return m.client_id;
  return "wx-seq-" + std::to_string(m.seq);
}

std::string extractText(const ilink::WeixinMessage& m) {
  for (const ilink::MessageItem& item : m.item_list) {
    if (item.type == ilink::kItemText && item.text_item && !item.text_item->text.empty()) return withQuote(item);
    if (item.type == ilink::kItemVoice && item.voice_item && !item.voice_item->text.empty()) {
      return item.voice_item->text;
    }
  }
  return "";
}

base::Result<transport::Attachment> Transport::fetchImage(const base::Ctx& ctx, const ilink::ImageItem& item,
                                                          const std::string& message_id, size_t index) {
  std::string url, key;
  if (item.media && !item.media->encrypt_query_param.empty()) {
    url = ilink::BuildCDNDownloadURL(opts_.CDNBaseURL, item.media->encrypt_query_param);
    key = item.media->aes_key;
  } else if (!item.url.empty()) {
    // A URL from the message itself: only the configured CDN's origin, so a
    // peer cannot make the gateway fetch from another host or the local
    // network.
    const std::string cdn = opts_.CDNBaseURL.empty() ? ilink::kDefaultCDNBaseURL : opts_.CDNBaseURL;
    if (!ilink::SameOrigin(item.url, cdn)) return Error::New("image url is not on the configured CDN host");
    url = item.url;
    key = item.aeskey;
  } else {
    return Error::New("image_item has no downloadable url");
  }
  auto data = client_->DownloadAndDecrypt(ctx, url, key);
  if (!data.ok()) return data.error();
  if (static_cast<int64_t>(data->size()) > kMaxInboundMediaBytes) {
    return Error::New("image exceeds " + std::to_string(kMaxInboundMediaBytes) + "-byte cap (" +
                      std::to_string(data->size()) + ")");
  }
  const std::string ext = inbox::GuessImageExt(*data);
  const std::string name = inbox::SanitizeForFilename(message_id) + "-img-" + std::to_string(index) + ext;
  auto path = inbox::Persist(opts_.InboxDir, name, *data);
  if (!path.ok()) return path.error();
  transport::Attachment a;
  a.Kind = transport::kAttachmentImage;
  a.Name = base::BaseName(*path);
  a.MimeType = inbox::MimeFromExt(ext);
  a.URL = *path;
  return a;
}

base::Result<transport::Attachment> Transport::fetchFile(const base::Ctx& ctx, const ilink::FileItem& item,
                                                         const std::string& message_id, size_t index) {
  if (!item.media || item.media->encrypt_query_param.empty()) return Error::New("file_item has no media reference");
  auto data = client_->DownloadAndDecrypt(
      ctx, ilink::BuildCDNDownloadURL(opts_.CDNBaseURL, item.media->encrypt_query_param), item.media->aes_key);
  if (!data.ok()) return data.error();
  if (static_cast<int64_t>(data->size()) > kMaxInboundMediaBytes) {
    return Error::New("file exceeds " + std::to_string(kMaxInboundMediaBytes) + "-byte cap (" +
                      std::to_string(data->size()) + ")");
  }
  std::string name = item.file_name.empty() ? "file-" + std::to_string(index) + ".bin" : item.file_name;
  name = base::BaseName(name);
  auto path = inbox::Persist(opts_.InboxDir, inbox::SanitizeForFilename(message_id) + "-" + name, *data);
  if (!path.ok()) return path.error();
  transport::Attachment a;
  a.Kind = transport::kAttachmentFile;
  a.Name = base::BaseName(*path);
  a.MimeType = inbox::MimeFromExt(extOf(name));
  a.URL = *path;
  return a;
}

std::vector<transport::Attachment> Transport::fetchMedia(const base::Ctx& ctx, const ilink::WeixinMessage& m,
                                                         const std::string& message_id) {
  std::vector<transport::Attachment> out;
  if (opts_.InboxDir.empty()) return out;
  for (size_t i = 0; i < m.item_list.size(); i++) {
    const ilink::MessageItem& item = m.item_list[i];
    if (item.type == ilink::kItemImage && item.image_item) {
      auto a = fetchImage(ctx, *item.image_item, message_id, i);
      if (!a.ok()) {
        log_->Warn("wechat inbound image fetch failed",
                   {{"peer", m.from_user_id}, {"itemIndex", i}, {"error", a.error().message()}});
        continue;
      }
      out.push_back(std::move(*a));
    } else if (item.type == ilink::kItemFile && item.file_item) {
      auto a = fetchFile(ctx, *item.file_item, message_id, i);
      if (!a.ok()) {
        log_->Warn("wechat inbound file fetch failed",
                   {{"peer", m.from_user_id}, {"itemIndex", i}, {"error", a.error().message()}});
        continue;
      }
      out.push_back(std::move(*a));
    }
  }
  return out;
}

void Transport::dispatchInbound(const base::Ctx& ctx, transport::MessageHandler* handler,
                                const ilink::WeixinMessage& m) {
  const std::string& peer = m.from_user_id;
  if (peer.empty()) {
    log_->Debug("wechat dropping message with empty from_user_id");
    return;
  }
  pairing::Facts f;
  f.owner = !owner_.empty() && peer == owner_;
  f.allow_all = opts_.AllowAll;
  f.direct = true;  // iLink delivers one-to-one messages
  // The reply uses the message's own context token; nothing of a stranger's
  // message is stored.
  if (!pairing::Admit(opts_.Pairing, {"wechat", peer, peer}, f, [&](const std::string& reply) -> Error {
        auto id = client_->SendText(ctx, peer, reply, m.context_token);
        return id.ok() ? Error() : Error::Wrap("wechat send", id.error());
      })) {
    log_->Debug("wechat sender not admitted", {{"peer", peer}});
    return;
  }
  const std::string message_id = formatMessageID(m);
  std::string text = extractText(m);
  std::vector<transport::Attachment> attachments = fetchMedia(ctx, m, message_id);
  if (text.empty() && attachments.empty()) {
    log_->Debug("wechat dropping unsupported message", {{"peer", peer}, {"items", m.item_list.size()}});
    return;
  }
  quota_.OnInbound(peer);
  if (!m.context_token.empty()) {
    if (Error e = store_->SetContextToken(peer, m.context_token, generation_)) {
      log_->Warn("wechat persist context_token failed", {{"peer", peer}, {"error", e.message()}});
    }
  }
  transport::InboundMessage msg;
  msg.Platform = "wechat";
  msg.ChatID = peer;
  msg.UserID = peer;
  msg.MessageID = message_id;
  msg.Text = std::move(text);
  msg.Attachments = std::move(attachments);
  msg.ReceivedAt = clock_->WallNow();
  msg.Raw = m;
  if (Error e = handler->HandleInbound(ctx, std::move(msg))) {
    log_->Warn("wechat handler error", {{"peer", peer}, {"error", e.message()}});
  }
}

}  // namespace parleyd::wechat
