// The chat transport contract: every chat platform is wrapped in one object
// implementing Transport. The conversation core (router, slash commands,
// bridge) and the host runtime know a platform only through it: inbound
// messages reach a MessageHandler as InboundMessage records, and everything
// that goes back to the chat is an OutboundMessage, an edit of one, an
// OutboundAttachment, a typing indicator or, through Reactor, a reaction.
//
// Thread safety: every Transport operation except Start must be safe to call
// concurrently from several threads (conversation workers, bridges, typing
// heartbeats, the host runtime). Start is called once and blocks for the life
// of the connection. MessageHandler::HandleInbound accepts concurrent calls.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace parleyd::transport {

struct Capabilities {
  bool SupportsMessageEdit = false;
  bool SupportsCards = false;
  bool SupportsButtons = false;
  bool SupportsFileUpload = false;
  bool SupportsThreads = false;
  bool SupportsReactions = false;
  int64_t MaxMessageLength = 0;  // bytes of UTF-8; <= 0 means unlimited
  bool DeferUntilTurnEnd = false;
};

using AttachmentKind = std::string;  // "image" or "file"
inline constexpr const char* kAttachmentImage = "image";
inline constexpr const char* kAttachmentFile = "file";

struct Attachment {
  AttachmentKind Kind;
  std::string Name;
  std::string MimeType;
  std::string Data;
  std::string URL;  // stored inbound media: local path
};

struct InboundMessage {
  std::string Platform;
  std::string ChatID;
  std::string UserID;
  std::string MessageID;
  std::string ReplyToID;
  std::string Text;
  std::string ActionID;
  std::vector<Attachment> Attachments;
  base::SysTime ReceivedAt{};
  std::any Raw;  // the platform's own event, for transport-internal use
};

using BlockType = std::string;

struct Block {
  BlockType Type;
  std::string Text;
  std::string Lang;
};

struct Button {
  std::string Text;
  std::string Value;
};

struct OutboundMessage {
  std::string Text;
  std::vector<Block> Blocks;
  std::vector<Attachment> Attachments;
  bool Streaming = false;
  std::string ReplyToID;
  std::vector<std::vector<Button>> Buttons;
};

struct OutboundAttachment {
  AttachmentKind Kind;  // "image" or "file"
  std::string Path;
  std::string Caption;
};

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // Returns once the message is queued; the context's error if it ends while
  // the conversation's queue is full; an error once the router is shut down.
  virtual base::Error HandleInbound(const base::Ctx& ctx, InboundMessage msg) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual transport::Capabilities Capabilities() const = 0;
  virtual base::Error DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) = 0;
  virtual base::Error EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                  const OutboundMessage& msg) = 0;
  virtual base::Error EndStream(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<std::string> SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                                   const OutboundAttachment& att) = 0;
  virtual base::Result<std::string> SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                                const OutboundMessage& msg) = 0;
  virtual base::Error ShowTyping(const base::Ctx& ctx, const std::string& chat_id) = 0;
  // Blocks until ctx ends (returns success or ctx's error) or the transport
  // fails for good (any other error). `handler` outlives the call.
  virtual base::Error Start(const base::Ctx& ctx, MessageHandler* handler) = 0;
  virtual base::Error Stop() = 0;
};

// Optional: implemented by transports whose platform has reactions; found with
// dynamic_cast on the Transport object.
class Reactor {
 public:
  virtual ~Reactor() = default;
  virtual base::Error AddReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                  const std::string& emoji) = 0;
  virtual base::Error RemoveReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                     const std::string& emoji) = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace parleyd::transport
