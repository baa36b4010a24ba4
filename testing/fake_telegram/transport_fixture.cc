#include "testing/fake_telegram/transport_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

namespace fake_telegram {

using Json = nlohmann::json;
using parleyd::transport::InboundMessage;

Json User(int64_t id) { return Json{{"id", id}, {"is_bot", false}, {"username", "user" + std::to_string(id)}}; }

Json MessageUpdate(int64_t chat, const std::string& type, int64_t user, int64_t message_id, Json extra) {
  Json m = {
      {"message_id", message_id}, {"from", User(user)}, {"chat", {{"id", chat}, {"type", type}}}, {"date", 1700000000}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return Json{{"message", m}};
}

Json PrivateText(int64_t user, int64_t message_id, const std::string& text) {
  return MessageUpdate(user, "private", user, message_id, Json{{"text", text}});
}

base::Error InboundRecorder::HandleInbound(const base::Ctx&, InboundMessage msg) {
  std::function<void(const InboundMessage&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    msgs_.push_back(msg);
    hook = hook_;
  }
  cv_.notify_all();
  if (hook) hook(msg);
  return base::Error();
}

bool InboundRecorder::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  return WaitUntil([n](const Messages& msgs) { return msgs.size() >= n; }, timeout);
}

bool InboundRecorder::WaitUntil(const std::function<bool(const Messages&)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(msgs_); });
}

InboundRecorder::Messages InboundRecorder::Recorded() {
  std::lock_guard<std::mutex> lock(mu_);
  return msgs_;
}

void InboundRecorder::SetHook(std::function<void(const InboundMessage&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

void TelegramTransportTest::SetUp() {
  ASSERT_FALSE(fake_.Start());
  char tmpl[] = "/tmp/telegram_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  inbox_ = tmpl;
}

void TelegramTransportTest::TearDown() {
  StopRun();
  fake_.Stop();
  std::error_code ec;
  std::filesystem::remove_all(inbox_, ec);
}

std::shared_ptr<parleyd::telegram::Transport> TelegramTransportTest::Make(parleyd::telegram::Options opts) {
  if (opts.BotToken.empty()) opts.BotToken = fake_.token();
  if (opts.BaseURL.empty()) opts.BaseURL = fake_.base_url() + "/";
  auto t = parleyd::telegram::Transport::New(std::move(opts));
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : nullptr;
}

void TelegramTransportTest::Run(std::shared_ptr<parleyd::telegram::Transport> t) {
  t_ = std::move(t);
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  runner_ = std::thread([this] {
    base::Error e = t_->Start(ctx_, &recorder_);
    std::lock_guard<std::mutex> lock(mu_);
    start_err_ = e;
    start_done_ = true;
    cv_.notify_all();
  });
}

bool TelegramTransportTest::WaitStartDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return start_done_; });
}

void TelegramTransportTest::StopRun() {
  if (cancel_) cancel_();
  if (runner_.joinable()) runner_.join();
  if (t_) (void)t_->Stop();
}

InboundRecorder::Messages TelegramTransportTest::DeliveredBefore(const std::string& marker,
                                                                 std::chrono::milliseconds timeout) {
  fake_.PushUpdate(PrivateText(1, 99999, marker));
  auto has_marker = [&](const InboundRecorder::Messages& msgs) {
    return std::any_of(msgs.begin(), msgs.end(), [&](const InboundMessage& m) { return m.Text == marker; });
  };
  EXPECT_TRUE(recorder_.WaitUntil(has_marker, timeout)) << "marker not delivered";
  InboundRecorder::Messages before;
  for (const auto& m : recorder_.Recorded()) {
    if (m.Text == marker) break;
    before.push_back(m);
  }
  return before;
}

}  // namespace fake_telegram
