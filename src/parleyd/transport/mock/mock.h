// The mock transport: a chat channel on the process's own standard streams.
// Each input line is one inbound chat message as a JSON object
// ({"chatId":..,"userId":..,"text":..}); sent messages, typing indicators and
// errors are written as one JSON object per line. It drives the whole
// conversation pipeline from a terminal or a script without a chat platform.
//
// Thread safety: Start runs on one thread and calls the handler there; every
// other operation may be called from any thread (one lock keeps each output
// line whole; ids come from one atomic counter shared by inbound and outbound
// messages). Stop may run concurrently with a blocked read.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/line_reader.h"
#include "parleyd/transport/transport.h"

namespace parleyd::transport::mock {

class Transport : public transport::Transport {
 public:
  // in_fd is read (and closed by Stop); out_fd is written, never closed.
  // Defaults: standard input and standard output.
  explicit Transport(int in_fd = 0, int out_fd = 1);
  ~Transport() override;

  transport::Capabilities Capabilities() const override;
  base::Error DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  base::Error EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const OutboundMessage& msg) override;
  base::Error EndStream(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  std::string Name() const override { return "mock"; }
  base::Result<std::string> SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                           const OutboundAttachment& att) override;
  base::Result<std::string> SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                        const OutboundMessage& msg) override;
  base::Error ShowTyping(const base::Ctx& ctx, const std::string& chat_id) override;
  base::Error Start(const base::Ctx& ctx, MessageHandler* handler) override;
  base::Error Stop() override;

 private:
  base::Error writeJSON(const base::OJson& record);
  void writeError(const std::string& text);
  std::string nextID(const char* prefix);
  base::Error closeInput();

  int in_fd_;
  int out_fd_;
  std::mutex mu_;  // serialises writes to out
  std::atomic<uint64_t> nextMsg_{0};
  std::atomic<bool> closed_{false};
  base::LineReader reader_;

  std::mutex stop_mu_;
  bool stopped_ = false;      // Stop ran
  bool reading_ = false;      // Start's loop is using in_fd_
  bool in_closed_ = false;    // in_fd_ has been closed
  base::Error stopInputErr_;  // result of closing in, returned by every Stop
};

}  // namespace parleyd::transport::mock
