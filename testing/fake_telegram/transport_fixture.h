// Test support for the Telegram transport's tests: builders of Bot API
// update records, a MessageHandler that records what the transport delivers,
// and a GoogleTest fixture that serves a FakeTelegram, builds transports
// pointed at it and runs Start on a thread of its own.
//
// Thread safety: InboundRecorder is safe for concurrent use (HandleInbound on
// the transport's thread, the waits on the test's). The fixture's methods are
// called from the test's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parleyd/transport/telegram/telegram.h"
#include "testing/fake_telegram/fake_telegram.h"

namespace fake_telegram {

// {"id": id, "is_bot": false, "username": "user<id>"}
nlohmann::json User(int64_t id);
// {"message": {message_id, from, chat {id, type}, date, ...extra}}
nlohmann::json MessageUpdate(int64_t chat, const std::string& type, int64_t user, int64_t message_id,
                             nlohmann::json extra);
// A text message from user in the private chat with the bot.
nlohmann::json PrivateText(int64_t user, int64_t message_id, const std::string& text);

class InboundRecorder : public parleyd::transport::MessageHandler {
 public:
  using Messages = std::vector<parleyd::transport::InboundMessage>;

  base::Error HandleInbound(const base::Ctx& ctx, parleyd::transport::InboundMessage msg) override;
  // Waits until at least n messages were recorded.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until pred holds for the messages recorded so far.
  bool WaitUntil(const std::function<bool(const Messages&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Messages Recorded();
  // Called after each message is recorded, on the transport's thread.
  void SetHook(std::function<void(const parleyd::transport::InboundMessage&)> hook);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Messages msgs_;
  std::function<void(const parleyd::transport::InboundMessage&)> hook_;
};

class TelegramTransportTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A transport for the fake (token and base URL filled in when empty).
  std::shared_ptr<parleyd::telegram::Transport> Make(parleyd::telegram::Options opts = {});
  // Runs Start on a thread of its own, delivering to recorder_.
  void Run(std::shared_ptr<parleyd::telegram::Transport> t);
  // Waits until that Start returned (its error is then in start_err_).
  bool WaitStartDone(std::chrono::milliseconds timeout);
  // Cancels the running Start, joins it and stops the transport.
  void StopRun();
  // Pushes a marker message and returns every message delivered before it,
  // once it has arrived (updates are handled in order).
  InboundRecorder::Messages DeliveredBefore(const std::string& marker,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

  FakeTelegram fake_;
  std::string inbox_;  // a fresh scratch directory, removed afterwards
  InboundRecorder recorder_;
  std::shared_ptr<parleyd::telegram::Transport> t_;
  base::Ctx ctx_;
  base::CancelFunc cancel_;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Error start_err_;
  bool start_done_ = false;
};

}  // namespace fake_telegram
