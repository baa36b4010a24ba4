#include "parleyd/transport/feishu/feishu.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <tuple>

#include "base/fd.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "parleyd/transport/feishu/cards.h"

namespace parleyd::feishu {

namespace {

using base::Error;

larkapi::ClientOptions restOptions(const Options& o) {
  larkapi::ClientOptions c;
  c.app_id = o.AppID;
  c.app_secret = o.AppSecret;
  c.base_url = o.Domain;  // empty: the client's default
  c.log_level = o.LogLevel;
  c.logger = o.Logger;
  if (o.Sleep) c.sleep = o.Sleep;
  return c;
}

Options withDefaults(Options o) {
  if (o.LogLevel == 0) o.LogLevel = larkapi::kLogWarn;
  return o;
}

}  // namespace

Error platformError(const std::string& prefix, const Error& err) {
  if (const larkapi::APIError* api = larkapi::FindAPIError(err)) {
    return Error::WithCause(prefix + ": " + api->msg + " (" + std::to_string(api->code) + ")", err);
  }
  return Error::Wrap(prefix, err);
}

base::Result<std::shared_ptr<Transport>> Transport::New(Options opts) {
  if (opts.AppID.empty() || opts.AppSecret.empty()) {
    return Error::New("feishu transport: AppID and AppSecret are required");
  }
  return std::shared_ptr<Transport>(new Transport(withDefaults(std::move(opts))));
}

Transport::Transport(Options opts)
    : opts_(std::move(opts)),
      inboxDir_(opts_.InboxDir),
      api_(restOptions(opts_)),
      dedup_(opts_.Dedup ? opts_.Dedup : std::make_shared<larkapi::EventDedup>()) {
  std::tie(done_, fireDone_) = base::WithCancel(base::Background());
}

Transport::~Transport() { (void)Stop(); }

transport::Capabilities Transport::Capabilities() const {
  transport::Capabilities c;
  c.SupportsMessageEdit = true;
  c.SupportsCards = true;
  c.SupportsButtons = true;
  c.SupportsFileUpload = true;
  c.SupportsThreads = true;
  c.SupportsReactions = false;
  c.MaxMessageLength = 30000;
  c.DeferUntilTurnEnd = false;
  return c;
}

Error Transport::Start(const base::Ctx& ctx, transport::MessageHandler* handler) {
  auto dispatcher = std::make_shared<larkapi::Dispatcher>("", "");
  dispatcher->On(larkapi::kEventMessageReceive, [this, handler](const base::Ctx& c, const larkapi::Event& ev) {
    return handleInbound(c, ev, handler);
  });
  dispatcher->On(larkapi::kEventBotP2PChatEntered, [](const base::Ctx&, const larkapi::Event&) { return Error(); });
  dispatcher->On(larkapi::kEventMessageRead, [](const base::Ctx&, const larkapi::Event&) { return Error(); });

  larkapi::WSOptions wo;
  wo.app_id = opts_.AppID;
  wo.app_secret = opts_.AppSecret;
  wo.domain = opts_.Domain;
  wo.log_level = opts_.LogLevel;
  wo.logger = opts_.Logger;
  wo.dispatcher = dispatcher;
  wo.dedup = dedup_;
  if (opts_.Sleep) wo.sleep = opts_.Sleep;
  auto ws = std::make_shared<larkapi::WSClient>(std::move(wo));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.load()) return Error();
    ws_ = ws;
  }
  Error err;
  {
    // Stop ends the client (and with it this wait) from any thread.
    base::Subscription onStop = done_->OnCancel([ws] { ws->Stop(); });
    err = ws->Start(ctx);
  }
  // Every way out closes the connection and makes the client final.
  ws->Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ws_ == ws) ws_.reset();
  }
  if (closed_.load()) return Error();
  if (ctx->Done()) return ctx->Err();
  return err ? err : Error::New("feishu: long connection ended");
}

Error Transport::Stop() {
  std::shared_ptr<larkapi::WSClient> ws;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_.store(true);
    ws = ws_;
  }
  fireDone_();
  if (ws) ws->Stop();
  return Error();
}

base::Result<std::string> Transport::SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                                 const transport::OutboundMessage& msg) {
  if (msg.Streaming) return sendStreamingMessage(ctx, chat_id, msg.Text);
  return sendStaticCard(ctx, chat_id, msg.Text);
}

namespace {

// Request bodies as the client encodes them, measured against the limit.
bool sendFits(const std::string& chat_id, std::string_view text) {
  base::Json body = {{"receive_id", chat_id}, {"msg_type", "interactive"}, {"content", staticMarkdownCard(text)}};
  return base::EncodeJSON(body).size() <= kMaxCardRequestBytes;
}
bool createFits(std::string_view text) {
  base::Json body = {{"type", "card_json"}, {"data", streamingCard(text)}};
  return base::EncodeJSON(body).size() <= kMaxCardRequestBytes;
}
bool contentFits(std::string_view text) {
  base::Json body = {{"content", std::string(text)}, {"sequence", INT32_MAX}};
  return base::EncodeJSON(body).size() <= kMaxCardRequestBytes;
}

}  // namespace

base::Result<std::string> Transport::sendStaticCard(const base::Ctx& ctx, const std::string& chat_id,
                                                    const std::string& text) {
  // A text too large for one card goes out as several, in order; the first
  // one's ID stands for the message.
  auto fits = [&](std::string_view t) { return sendFits(chat_id, t); };
  std::string first;
  std::string_view rest = text;
  do {
    const size_t cut = fits(rest) ? rest.size() : fittingCut(rest, fits);
    auto id = sendRawMessage(ctx, chat_id, "interactive", staticMarkdownCard(rest.substr(0, cut)), "feishu send");
    if (!id.ok()) return id.error();
    if (first.empty()) first = *id;
    rest.remove_prefix(cut);
  } while (!rest.empty());
  return first;
}

base::Result<std::string> Transport::sendRawMessage(const base::Ctx& ctx, const std::string& chat_id,
                                                    const std::string& msg_type, const std::string& content,
                                                    const std::string& prefix) {
  auto sent = api_.SendMessage(ctx, "chat_id", chat_id, msg_type, content);
  if (!sent.ok()) return platformError(prefix, sent.error());
  if (sent->message_id.empty()) return Error::New(prefix + ": missing message id in response");
  return sent->message_id;
}

base::Result<Transport::openCard> Transport::openStreamingCard(const base::Ctx& ctx, const std::string& chat_id,
                                                                const std::string& text) {
  auto card = api_.CreateCard(ctx, "card_json", streamingCard(text));
  if (!card.ok()) return platformError("feishu cardkit create", card.error());
  if (card->empty()) return Error::New("feishu cardkit create: missing card_id in response");
  if (Error e = api_.UpdateCardSettings(ctx, *card, streamingSettings(true), 1)) {
    return platformError("feishu cardkit settings(enable)", e);
  }
  auto id = sendRawMessage(ctx, chat_id, "interactive", cardReference(*card), "feishu send (cardkit)");
  if (!id.ok()) return id.error();
  return openCard{*card, *id};
}

base::Result<std::string> Transport::sendStreamingMessage(const base::Ctx& ctx, const std::string& chat_id,
                                                          const std::string& text) {
  const size_t cut = createFits(text) ? text.size() : fittingCut(text, createFits);
  auto open = openStreamingCard(ctx, chat_id, text.substr(0, cut));
  if (!open.ok()) return open.error();
  streams_.adopt(open->message_id, open->card_id, 1);
  if (cut < text.size()) {
    if (auto t = streams_.next(open->message_id)) {
      if (Error e = streamText(ctx, chat_id, open->message_id, *t, text)) return e;
    }
  }
  return open->message_id;
}

Error Transport::EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                             const transport::OutboundMessage& msg) {
  auto t = streams_.next(message_id);
  if (!t) return Error::New("feishu edit: no streaming card for message " + message_id);
  return streamText(ctx, chat_id, message_id, *t, msg.Text);
}

Error Transport::streamText(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                            streamTicket t, const std::string& text) {
  for (;;) {
    const std::string_view part =
        t.offset < text.size() ? std::string_view(text).substr(t.offset) : std::string_view();
    const bool whole = contentFits(part);
    const size_t cut = whole ? part.size() : fittingCut(part, contentFits);
    if (Error e = api_.UpdateCardElementContent(ctx, t.card_id, kStreamingElementID, std::string(part.substr(0, cut)),
                                                t.sequence)) {
      return platformError("feishu cardkit content", e);
    }
    if (whole) return Error();
    // This card is full: it stops streaming, and the text goes on in the
    // next one, shown by a message of its own right after it.
    auto fin = streams_.next(message_id);
    if (!fin) return Error();  // ended meanwhile
    if (Error e = api_.UpdateCardSettings(ctx, fin->card_id, streamingSettings(false), fin->sequence)) {
      return platformError("feishu cardkit settings", e);
    }
    auto open = openStreamingCard(ctx, chat_id, "");
    if (!open.ok()) return open.error();
    if (!streams_.roll(message_id, t.offset + cut, open->card_id, 1)) return Error();
    auto nt = streams_.next(message_id);
    if (!nt) return Error();
    t = *nt;
  }
}

Error Transport::EndStream(const base::Ctx& ctx, const std::string&, const std::string& message_id) {
  auto t = streams_.unregisterNext(message_id);
  if (!t) return Error();
  if (Error e = api_.UpdateCardSettings(ctx, t->card_id, streamingSettings(false), t->sequence)) {
    return platformError("feishu cardkit settings", e);
  }
  return Error();
}

Error Transport::DeleteMessage(const base::Ctx&, const std::string&, const std::string&) { return Error(); }

Error Transport::ShowTyping(const base::Ctx&, const std::string&) { return Error(); }

base::Result<std::string> Transport::SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                                    const transport::OutboundAttachment& att) {
  if (chat_id.empty()) return Error::New("feishu: chatID required");
  if (att.Path.empty()) return Error::New("feishu: attachment path required");
  base::Result<std::string> id = Error::New("feishu: nothing sent");
  if (att.Kind == transport::kAttachmentImage) {
    id = sendImage(ctx, chat_id, att.Path);
    // A picture the platform does not take as an image still arrives as a file.
    if (!id.ok()) id = sendFile(ctx, chat_id, att.Path);
  } else if (att.Kind == transport::kAttachmentFile || att.Kind.empty()) {
    id = sendFile(ctx, chat_id, att.Path);
  } else {
    return Error::New("feishu: unsupported attachment kind " + base::Quote(att.Kind));
  }
  if (!id.ok()) return id.error();
  if (!att.Caption.empty()) (void)sendStaticCard(ctx, chat_id, att.Caption);
  return *id;
}

namespace {

// Opens the file once, so a missing or unreadable file fails with the
// caller's wording before anything is uploaded.
Error checkReadable(const std::string& path, const std::string& prefix) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::Wrap(prefix, base::SysError("open " + path, errno));
  return Error();
}

}  // namespace

base::Result<std::string> Transport::sendImage(const base::Ctx& ctx, const std::string& chat_id,
                                               const std::string& path) {
  if (Error e = checkReadable(path, "feishu: open image")) return e;
  auto key = api_.UploadImage(ctx, "message", larkapi::FileSource{path, "", ""});
  if (!key.ok()) return platformError("feishu image upload", key.error());
  if (key->empty()) return Error::New("feishu image upload: missing image_key");
  return sendRawMessage(ctx, chat_id, "image", imageContent(*key), "feishu send");
}

base::Result<std::string> Transport::sendFile(const base::Ctx& ctx, const std::string& chat_id,
                                              const std::string& path) {
  if (Error e = checkReadable(path, "feishu: open file")) return e;
  const std::string name = base::BaseName(path);
  const std::string type = feishuFileType(name);
  auto key = api_.UploadFile(ctx, type, name, larkapi::FileSource{path, "", name});
  if (!key.ok()) return platformError("feishu file upload", key.error());
  if (key->empty()) return Error::New("feishu file upload: missing file_key");
  return sendRawMessage(ctx, chat_id, fileMessageType(type), fileContent(*key), "feishu send");
}

}  // namespace parleyd::feishu
