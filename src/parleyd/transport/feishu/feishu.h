// The Feishu (and Lark) transport: one custom bot app of the open platform,
// implementing the Transport contract under the platform name "feishu".
// Events arrive over the long connection (larkapi::WSClient, opened by the
// app itself, so no public callback address is needed); one-to-one chat
// messages (text, rich-text posts, images, files) become InboundMessages,
// their media stored as inbox files first. Everything the gateway sends goes
// out as interactive cards through the REST client (larkapi::Client): static
// Markdown cards, or, for streamed answers, a card entity whose text element
// is replaced in place with increasing sequence numbers (streams.h). Images
// and files are uploaded and sent as messages of their own.
//
// The parts live in their own files: the card documents (cards.h), the
// content decoders (content.h), the stream table (streams.h), inbound
// handling (inbound.cc), the registration flow (register.h) and the event
// subscription call (subscription.h).
//
// Lifecycle: Start builds a fresh long-connection client and blocks while it
// runs; whatever ends Start (its context, Stop, a refusal of the platform),
// the client is stopped and its connection closed before Start returns, so a
// transport that replaces this one never runs beside an open old connection
// whose events nobody takes. Stop makes the transport final.
//
// Thread safety: every operation except Start may be called from any thread
// at any time, also while Start runs (REST calls share one client; the
// stream table has its own lock). Inbound events are handled on the client's
// event tasks, several at once. Start runs once at a time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "parleyd/pairing/gate.h"
#include "parleyd/larkapi/client.h"
#include "parleyd/larkapi/event.h"
#include "parleyd/larkapi/ws_client.h"
#include "parleyd/logx/logx.h"
#include "parleyd/transport/feishu/streams.h"
#include "parleyd/transport/transport.h"

namespace parleyd::feishu {

// Largest inbound resource that is stored (50 MiB).
inline constexpr int64_t kMaxResourceBytes = 52428800;

inline constexpr const char* kUnsupportedTypeReply =
    "暂不支持该消息类型（语音/视频/合并转发等），请发送文字、图片或文件。";

struct Options {
  std::string AppID;      // required
  std::string AppSecret;  // required
  std::string Domain;     // open-platform base URL; empty: the Feishu open platform
  int LogLevel = 0;       // 1 debug .. 4 error; 0 means 3 (warning)
  std::string InboxDir;   // empty: inbound images and files are not downloaded
  // Who may talk to the agent: the app's registering user (OwnerOpenID)
  // always; others after pairing, or everybody with AllowAll.
  std::string OwnerOpenID;
  bool AllowAll = false;
  std::shared_ptr<pairing::Gate> Pairing;  // null: only the owner
  // Where the open-platform client's own diagnostics go (filtered by
  // LogLevel); null: nowhere.
  std::shared_ptr<logx::Logger> Logger;
  // Memory of the event IDs already handled, shared with the transports
  // that replace this one (so an event redelivered after a rebuild is not
  // handled twice); null: the transport's own, kept across its Starts.
  std::shared_ptr<larkapi::EventDedup> Dedup;
  // Tests: the long connection's waits and randomness.
  std::function<base::Error(const base::Ctx& ctx, base::Clock::duration d)> Sleep;
};

class Transport final : public transport::Transport {
 public:
  // "feishu transport: AppID and AppSecret are required" when either is
  // empty. Nothing is contacted.
  static base::Result<std::shared_ptr<Transport>> New(Options opts);
  ~Transport() override;

  transport::Capabilities Capabilities() const override;
  // Succeeds without doing anything (nothing in the gateway deletes).
  base::Error DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  base::Error EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const transport::OutboundMessage& msg) override;
  base::Error EndStream(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  std::string Name() const override { return "feishu"; }
  base::Result<std::string> SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                           const transport::OutboundAttachment& att) override;
  base::Result<std::string> SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                        const transport::OutboundMessage& msg) override;
  base::Error ShowTyping(const base::Ctx& ctx, const std::string& chat_id) override;
  base::Error Start(const base::Ctx& ctx, transport::MessageHandler* handler) override;
  base::Error Stop() override;

  // Inbound handling of one "im.message.receive_v1" event (inbound.cc);
  // public for tests.
  base::Error handleInbound(const base::Ctx& ctx, const larkapi::Event& event, transport::MessageHandler* handler);

  // Tests: the open streams.
  const streamTable& streams() const { return streams_; }

 private:
  explicit Transport(Options opts);

  base::Result<std::string> sendStaticCard(const base::Ctx& ctx, const std::string& chat_id, const std::string& text);
  base::Result<std::string> sendRawMessage(const base::Ctx& ctx, const std::string& chat_id,
                                           const std::string& msg_type, const std::string& content,
                                           const std::string& prefix);
  base::Result<std::string> sendStreamingMessage(const base::Ctx& ctx, const std::string& chat_id,
                                                 const std::string& text);
  struct openCard {
    std::string card_id;
    std::string message_id;
  };
  // Creates a streaming card showing text, enables streaming (sequence 1)
  // and sends the message that shows it.
  base::Result<openCard> openStreamingCard(const base::Ctx& ctx, const std::string& chat_id,
                                           const std::string& text);
  // Shows the full text in the message's stream from ticket t on: the part
  // that does not fit the current card goes on in new cards (each previous
  // one completed first).
  base::Error streamText(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                         streamTicket t, const std::string& text);
  base::Result<std::string> sendImage(const base::Ctx& ctx, const std::string& chat_id, const std::string& path);
  base::Result<std::string> sendFile(const base::Ctx& ctx, const std::string& chat_id, const std::string& path);
  base::Result<std::string> downloadResource(const base::Ctx& ctx, const std::string& message_id,
                                             const std::string& file_key, const std::string& type);
  base::Result<transport::Attachment> fetchInboundImage(const base::Ctx& ctx, const std::string& message_id, int index,
                                                        const std::string& image_key);
  base::Result<transport::Attachment> fetchInboundFile(const base::Ctx& ctx, const std::string& message_id,
                                                       const std::string& file_key, const std::string& file_name);

  const Options opts_;
  const std::string inboxDir_;
  larkapi::Client api_;
  std::mutex mu_;                             // guards ws_
  std::shared_ptr<larkapi::WSClient> ws_;     // of the running Start
  std::atomic<bool> closed_{false};
  base::Ctx done_;                            // ends at Stop
  base::CancelFunc fireDone_;
  streamTable streams_;
  std::shared_ptr<larkapi::EventDedup> dedup_;  // handed to every long connection
};

// The platform's refusal in err ("prefix: msg (code)"), or "prefix: err".
base::Error platformError(const std::string& prefix, const base::Error& err);

}  // namespace parleyd::feishu
