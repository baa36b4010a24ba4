#include "parleyd/transport/mock/mock.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "base/json.h"

namespace parleyd::transport::mock {

namespace {
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kInitialBuffer = 64 * 1024;
}  // namespace

Transport::Transport(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd), reader_(in_fd, kMaxLine, kInitialBuffer) {}

Transport::~Transport() = default;

transport::Capabilities Transport::Capabilities() const {
  transport::Capabilities caps;
  caps.MaxMessageLength = 1000;
  return caps;
}

base::Error Transport::writeJSON(const base::OJson& record) {
  std::string line = base::EncodeJSON(record, {.html_safe = true});
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  return base::WriteAll(out_fd_, line, base::Background());
}

void Transport::writeError(const std::string& text) {
  base::OJson rec;
  rec["action"] = "error";
  rec["text"] = text;
  (void)writeJSON(rec);
}

std::string Transport::nextID(const char* prefix) { return prefix + std::to_string(++nextMsg_); }

base::Error Transport::DeleteMessage(const base::Ctx&, const std::string&, const std::string&) {
  return base::Error::New("mock transport does not support message delete");
}

base::Error Transport::EditMessage(const base::Ctx&, const std::string&, const std::string&, const OutboundMessage&) {
  return base::Error::New("mock transport does not support message edit");
}

base::Error Transport::EndStream(const base::Ctx&, const std::string&, const std::string&) { return base::Error(); }

base::Result<std::string> Transport::SendAttachment(const base::Ctx&, const std::string&, const OutboundAttachment&) {
  return base::Error::New("mock: attachment send not supported");
}

base::Result<std::string> Transport::SendMessage(const base::Ctx&, const std::string& chat_id,
                                                 const OutboundMessage& msg) {
  std::string id = nextID("out-");
  base::OJson rec;
  rec["action"] = "send";
  rec["chatId"] = chat_id;
  rec["messageId"] = id;
  rec["text"] = msg.Text;
  if (base::Error err = writeJSON(rec)) return err;
  return id;
}

base::Error Transport::ShowTyping(const base::Ctx&, const std::string& chat_id) {
  base::OJson rec;
  rec["action"] = "typing";
  rec["chatId"] = chat_id;
  return writeJSON(rec);
}

base::Error Transport::closeInput() {
  in_closed_ = true;
  if (::close(in_fd_) != 0 && errno != EINTR) return base::SysError("close", errno);
  return base::Error();
}

base::Error Transport::Stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (stopped_) return stopInputErr_;
  stopped_ = true;
  closed_ = true;
  // A read blocked in Start is released through the reader's wake descriptor;
  // the descriptor itself is closed once nobody polls it any more.
  reader_.Interrupt();
  if (!reading_ && !in_closed_) stopInputErr_ = closeInput();
  return stopInputErr_;
}

base::Error Transport::Start(const base::Ctx& ctx, MessageHandler* handler) {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    if (stopped_) return ctx->Err();
    reading_ = true;
  }
  base::Subscription on_cancel = ctx->OnCancel([this] { (void)Stop(); });

  base::Error scan_err;
  for (;;) {
    base::Result<std::string> line = reader_.ReadLine(base::Background());
    if (!line.ok()) {
      scan_err = line.error();
      break;
    }
    if (ctx->Done()) {
      scan_err = ctx->Err();
      break;
    }
    if (closed_) break;
    if (line->empty()) continue;

    base::Result<base::Json> parsed = base::ParseJSON(*line);
    if (!parsed.ok()) {
      writeError("malformed inbound: " + parsed.error().message());
      continue;
    }
    const base::Json& obj = *parsed;
    InboundMessage msg;
    if (!obj.is_null()) {
      if (!obj.is_object()) {
        writeError("malformed inbound: json: cannot unmarshal " + std::string(obj.type_name()) +
                   " into Go value of type mock.inboundLine");
        continue;
      }
      base::Error err;
      if (!err) err = base::GetString(obj, "chatId", &msg.ChatID, true);
      if (!err) err = base::GetString(obj, "userId", &msg.UserID, true);
      if (!err) err = base::GetString(obj, "messageId", &msg.MessageID, true);
      if (!err) err = base::GetString(obj, "replyToId", &msg.ReplyToID, true);
      if (!err) err = base::GetString(obj, "text", &msg.Text, true);
      if (err) {
        writeError("malformed inbound: " + err.message());
        continue;
      }
    }
    if (msg.ChatID.empty() || msg.UserID.empty() || msg.Text.empty()) {
      writeError("inbound missing required fields (chatId, userId, text)");
      continue;
    }
    if (msg.MessageID.empty()) msg.MessageID = nextID("in-");
    msg.Platform = "mock";
    msg.ReceivedAt = std::chrono::system_clock::now();
    if (base::Error err = handler->HandleInbound(ctx, std::move(msg))) writeError("handler: " + err.message());
  }
  on_cancel.Reset();

  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    reading_ = false;
    if (stopped_ && !in_closed_) stopInputErr_ = closeInput();
  }
  if (ctx->Done()) return ctx->Err();
  if (closed_) return base::Error();
  if (scan_err.Is(base::EndOfFile())) return base::Error();
  return scan_err;
}

}  // namespace parleyd::transport::mock
