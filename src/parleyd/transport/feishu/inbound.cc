// The Feishu transport's inbound side: one "im.message.receive_v1" event at a
// time (several run at once on the long connection's event tasks).
#include "base/path.h"
#include "parleyd/transport/feishu/cards.h"
#include "parleyd/transport/feishu/content.h"
#include "parleyd/transport/feishu/feishu.h"
#include "parleyd/transport/inbox/inbox.h"

namespace parleyd::feishu {

namespace {
using base::Error;
}  // namespace

Error Transport::handleInbound(const base::Ctx& ctx, const larkapi::Event& event, transport::MessageHandler* handler) {
  auto decoded = larkapi::DecodeMessageReceive(event.event);
  // A malformed event is acknowledged and dropped: delivering it again would
  // not make it readable.
  if (!decoded.ok()) return Error();
  const larkapi::MessageReceiveEvent& m = *decoded;
  if (!m.has_message || !m.has_sender || m.chat_type != "p2p" || m.sender_open_id.empty()) return Error();
  pairing::Facts f;
  f.owner = !opts_.OwnerOpenID.empty() && m.sender_open_id == opts_.OwnerOpenID;
  f.allow_all = opts_.AllowAll;
  f.direct = true;  // group chats never get here
  if (!pairing::Admit(opts_.Pairing, {"feishu", m.sender_open_id, m.chat_id}, f, [&](const std::string& text) {
        if (m.chat_id.empty()) return Error::New("feishu: no chat to answer");
        return sendStaticCard(ctx, m.chat_id, text).error();
      })) {
    return Error();
  }

  std::string text;
  std::vector<transport::Attachment> attachments;
  if (m.message_type == "text") {
    std::vector<std::string> keys;
    for (const auto& mention : m.mentions) keys.push_back(mention.key);
    text = extractText(m.content, keys);
  } else if (m.message_type == "post") {
    PostContent post = extractPost(m.content);
    text = std::move(post.text);
    for (size_t i = 0; i < post.image_keys.size(); i++) {
      auto att = fetchInboundImage(ctx, m.message_id, static_cast<int>(i), post.image_keys[i]);
      if (att.ok()) attachments.push_back(std::move(*att));
    }
  } else if (m.message_type == "image") {
    const std::string key = extractImageKey(m.content);
    if (!key.empty()) {
      auto att = fetchInboundImage(ctx, m.message_id, 0, key);
      if (att.ok()) attachments.push_back(std::move(*att));
    }
  } else if (m.message_type == "file") {
    FileRef f = extractFile(m.content);
    if (!f.key.empty()) {
      auto att = fetchInboundFile(ctx, m.message_id, f.key, f.name);
      if (att.ok()) attachments.push_back(std::move(*att));
    }
  } else {
    if (!m.chat_id.empty()) (void)sendStaticCard(ctx, m.chat_id, kUnsupportedTypeReply);
    return Error();
  }
  if (text.empty() && attachments.empty()) return Error();

  transport::InboundMessage msg;
  msg.Platform = "feishu";
  msg.ChatID = m.chat_id;
  msg.UserID = m.sender_open_id;
  msg.MessageID = m.message_id;
  msg.Text = std::move(text);
  msg.Attachments = std::move(attachments);
  msg.Raw = event;
  return handler->HandleInbound(ctx, std::move(msg));
}

base::Result<std::string> Transport::downloadResource(const base::Ctx& ctx, const std::string& message_id,
                                                      const std::string& file_key, const std::string& type) {
  if (message_id.empty() || file_key.empty()) return Error::New("feishu resource: empty message_id or file_key");
  auto body = api_.GetMessageResource(ctx, message_id, file_key, type, kMaxResourceBytes);
  if (!body.ok()) {
    if (body.error().Is(httpx::ErrBodyTooLarge())) {
      return Error::WithCause("feishu resource exceeds " + std::to_string(kMaxResourceBytes) + "-byte cap",
                              body.error());
    }
    return platformError("feishu get resource", body.error());
  }
  if (body->empty()) return Error::New("feishu get resource: empty body");
  return std::move(*body);
}

base::Result<transport::Attachment> Transport::fetchInboundImage(const base::Ctx& ctx, const std::string& message_id,
                                                                 int index, const std::string& image_key) {
  if (inboxDir_.empty()) return Error::New("feishu: inbox dir not configured");
  auto data = downloadResource(ctx, message_id, image_key, "image");
  if (!data.ok()) return data.error();
  const std::string ext = inbox::GuessImageExt(*data);
  const std::string name = inbox::SanitizeForFilename(message_id) + "-img-" + std::to_string(index) + ext;
  auto path = inbox::Persist(inboxDir_, name, *data);
  if (!path.ok()) return path.error();
  transport::Attachment a;
  a.Kind = transport::kAttachmentImage;
  a.Name = base::BaseName(*path);
  a.MimeType = inbox::MimeFromExt(ext);
  a.URL = *path;
  return a;
}

base::Result<transport::Attachment> Transport::fetchInboundFile(const base::Ctx& ctx, const std::string& message_id,
                                                                const std::string& file_key,
                                                                const std::string& file_name) {
  if (inboxDir_.empty()) return Error::New("feishu: inbox dir not configured");
  auto data = downloadResource(ctx, message_id, file_key, "file");
  if (!data.ok()) return data.error();
  const std::string name = file_name.empty() ? std::string("file.bin") : file_name;
  const std::string stored = inbox::SanitizeForFilename(message_id) + "-" + base::BaseName(name);
  auto path = inbox::Persist(inboxDir_, stored, *data);
  if (!path.ok()) return path.error();
  const std::string last = base::BaseName(name);
  const size_t dot = last.rfind('.');
  transport::Attachment a;
  a.Kind = transport::kAttachmentFile;
  a.Name = base::BaseName(*path);
  a.MimeType = inbox::MimeFromExt(dot == std::string::npos ? std::string_view() : std::string_view(last).substr(dot));
  a.URL = *path;
  return a;
}

}  // namespace parleyd::feishu
