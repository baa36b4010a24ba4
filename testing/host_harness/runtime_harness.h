// The in-process harness of the host runtime: runHostWithIO on a thread,
// frames in through a pipe, events out through a pipe (an EventStream), with
// a fake channel table (FakeTransport), fake bind coordinators and a fake
// conversation core that record what they are asked to do in one CallLog.
//
// Thread safety: the fakes are called from the runtime's threads and take
// their own locks; the fixture's methods run on the test thread.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fd.h"
#include "parleyd/host/host.h"
#include "testing/host_harness/events.h"

namespace parleyd::host::hosttest {

using parleyd::hosttest::EventStream;
using std::chrono::milliseconds;

constexpr auto kWait = std::chrono::seconds(10);

// Everything the fakes do, in order, for sequence assertions.
class CallLog {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  bool WaitFor(const std::string& s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kWait, [&] { return std::find(calls_.begin(), calls_.end(), s) != calls_.end(); });
  }
  // Index of the first s, or -1.
  int IndexOf(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = std::find(calls_.begin(), calls_.end(), s);
    return it == calls_.end() ? -1 : int(it - calls_.begin());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class FakeTransport : public transport::Transport {
 public:
  FakeTransport(std::string name, std::string tag, CallLog* log, bool ignore_ctx)
      : name_(std::move(name)), tag_(std::move(tag)), log_(log), ignoreCtx_(ignore_ctx) {}

  transport::Capabilities Capabilities() const override { return {}; }
  base::Error DeleteMessage(const base::Ctx&, const std::string&, const std::string&) override { return {}; }
  base::Error EditMessage(const base::Ctx&, const std::string&, const std::string&,
                          const transport::OutboundMessage&) override {
    return {};
  }
  base::Error EndStream(const base::Ctx&, const std::string&, const std::string&) override { return {}; }
  std::string Name() const override { return name_; }
  base::Result<std::string> SendAttachment(const base::Ctx&, const std::string&,
                                           const transport::OutboundAttachment&) override {
    return std::string("1");
  }
  base::Result<std::string> SendMessage(const base::Ctx&, const std::string&,
                                        const transport::OutboundMessage&) override {
    return std::string("1");
  }
  base::Error ShowTyping(const base::Ctx&, const std::string&) override { return {}; }

  base::Error Start(const base::Ctx& ctx, transport::MessageHandler* handler) override {
    log_->Add("start:" + tag_);
    EXPECT_NE(handler, nullptr);
    auto sub = ctx->OnCancel([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return (!ignoreCtx_ && ctx->Done()) || stopped_ || result_.has_value(); });
    if (result_) return *result_;
    return ctx->Err();
  }
  base::Error Stop() override {
    log_->Add("stop:" + tag_);
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    cv_.notify_all();
    return {};
  }
  // Makes Start return err.
  void Finish(base::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    result_ = std::move(err);
    cv_.notify_all();
  }

 private:
  std::string name_, tag_;
  CallLog* log_;
  bool ignoreCtx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::optional<base::Error> result_;
};

class FakeCoordinator : public bindCoordinator {
 public:
  FakeCoordinator(std::string kind, CallLog* log, std::shared_ptr<RebuildQueue> q)
      : kind_(std::move(kind)), log_(log), queue_(std::move(q)) {}
  void Adopt(const buildSpec&) override { log_->Add("coord:" + kind_ + ":adopt"); }
  void Cancel() override { log_->Add("coord:" + kind_ + ":cancel"); }
  base::Error LogoutAndClear(const std::string& reason) override {
    log_->Add("coord:" + kind_ + ":logout:" + reason);
    if (on_logout) return on_logout();
    return {};
  }
  void Start(const base::Ctx& ctx) override {
    EXPECT_FALSE(ctx->Done());
    log_->Add("coord:" + kind_ + ":start");
  }
  // What a successful binding does at its end.
  void Bound() { requestRebuild(*queue_); }

  std::function<base::Error()> on_logout;

 protected:
  std::string kind_;
  CallLog* log_;
  std::shared_ptr<RebuildQueue> queue_;
};

class SyncingCoordinator : public FakeCoordinator, public postBindSyncer {
 public:
  using FakeCoordinator::FakeCoordinator;
  void SyncAfterBind(const base::Ctx&) override { log_->Add("coord:" + kind_ + ":sync"); }
};

class FakeCore : public hostCore {
 public:
  FakeCore(const hostCoreConfig& cfg, CallLog* log) : cfg(cfg), log_(log) {}
  void StartRouter(transport::TransportPtr tr) override { log_->Add("core:router:" + tr->Name()); }
  transport::MessageHandler* Handler() override { return &handler_; }
  void SetTransport(transport::TransportPtr tr) override { log_->Add("core:set:" + tr->Name()); }
  void ShutdownRouter() override { log_->Add("core:shutdown-router"); }
  base::Error ShutdownPool(const base::Ctx& ctx) override {
    EXPECT_TRUE(ctx->Deadline().has_value());
    log_->Add("core:shutdown-pool");
    return {};
  }
  hostCoreConfig cfg;

 private:
  class nopHandler : public transport::MessageHandler {
   public:
    base::Error HandleInbound(const base::Ctx&, transport::InboundMessage) override { return {}; }
  };
  CallLog* log_;
  nopHandler handler_;
};

inline base::SysTime FixedNow() { return base::SysTime(std::chrono::seconds(1773050645)); }  // 2026-03-09T10:04:05Z
inline const char* const kNowText = "2026-03-09T10:04:05Z";

inline base::Error SessionTimeout() {
  static const base::Error e = base::Error::New("ilink: bot session timeout, re-login required");
  return e;
}

// Runs the runtime on a thread over two pipes and collects its events.
class HostHarness : public ::testing::Test, public EventStream {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base::MakePipe(&inR_, &inW_));
    ASSERT_FALSE(base::MakePipe(&outR_, &outW_));
    diag_ = std::tmpfile();
    opts_.input_fd = inR_.get();
    opts_.output_fd = outW_.get();
    opts_.diag = diag_;
    opts_.clock = std::make_shared<base::FakeTime>(FixedNow());
    opts_.version = "test";
    opts_.shutdown_timeout = milliseconds(3000);
    opts_.is_session_timeout = [](const base::Error& e) { return e.Is(SessionTimeout()); };
    opts_.builder = [this](const buildSpec* spec) { return Build(spec); };
    opts_.coordinators = [this](const buildSpec& spec, std::shared_ptr<hostproto::Writer>,
                                std::shared_ptr<logx::Logger>, std::shared_ptr<RebuildQueue> q) {
      std::string kind = bindCoordinatorKind(spec);
      coordinatorChoice c{nullptr, kind};
      if (coordinatorKinds_.count(kind)) {
        std::shared_ptr<FakeCoordinator> fc;
        if (syncing_) {
          fc = std::make_shared<SyncingCoordinator>(kind, &calls_, q);
        } else {
          fc = std::make_shared<FakeCoordinator>(kind, &calls_, q);
        }
        std::lock_guard<std::mutex> l(mu_);
        coordinators_.push_back(fc);
        c.coordinator = fc;
      }
      calls_.Add("coord:new:" + (kind.empty() ? std::string("none") : kind));
      return c;
    };
    opts_.core = [this](const hostCoreConfig& cfg) {
      auto c = std::make_unique<FakeCore>(cfg, &calls_);
      core_ = c.get();
      return c;
    };
  }

  void TearDown() override {
    inW_.Reset();
    if (runner_.joinable()) runner_.join();
    Join();
    if (diag_) std::fclose(diag_);
  }

  // The fake channel table: telegram tokens "notbound" and "bad" fail; an
  // enabled WeChat object builds once wechatBound_ is set; the rest goes to
  // the real table.
  TransportResult Build(const buildSpec* spec) {
    if (spec && spec->Wechat && spec->Wechat->Enabled) {
      if (!wechatBound_) return ErrNotBound();
      return Add("wechat", "wechat");
    }
    if (spec && spec->Telegram) {
      const std::string& tok = spec->Telegram->BotToken;
      if (tok == "notbound") return ErrNotBound();
      if (tok == "bad") return base::Error::New("bad token");
      return Add("telegram", tok);
    }
    return buildHostTransport(spec);
  }
  transport::TransportPtr Add(const std::string& name, const std::string& tag) {
    auto t = std::make_shared<FakeTransport>(name, tag, &calls_, ignoreCtx_);
    std::lock_guard<std::mutex> l(mu_);
    transports_[tag] = t;
    return t;
  }
  std::shared_ptr<FakeTransport> T(const std::string& tag) {
    std::lock_guard<std::mutex> l(mu_);
    return transports_[tag];
  }
  std::shared_ptr<FakeCoordinator> Coord(size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    return i < coordinators_.size() ? coordinators_[i] : nullptr;
  }

  void Start() {
    Collect(outR_.get());
    runner_ = std::thread([this] {
      result_ = runHostWithIO(opts_);
      outW_.Reset();  // lets the collector end
      done_.set_value();
    });
  }

  void Send(const std::string& line) { ASSERT_FALSE(base::WriteAll(inW_.get(), line + "\n", base::Background())); }
  void CloseInput() { inW_.Reset(); }

  hostResult Finish() {
    EXPECT_EQ(doneF_.wait_for(kWait), std::future_status::ready) << "runtime did not return";
    runner_.join();
    Join();
    return result_;
  }

  std::string Diag() {
    std::fflush(diag_);
    std::rewind(diag_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, diag_)) > 0) s.append(buf, n);
    return s;
  }

  // Waits for an event with this label; returns it (null on time-out).
  base::Json WaitEvent(const std::string& label, size_t nth = 1) {
    base::Json found = EventStream::WaitEvent(label, nth, kWait);
    EXPECT_FALSE(found.is_null()) << "no event " << label << " (#" << nth << ")";
    return found;
  }

  hostOptions opts_;
  CallLog calls_;
  FakeCore* core_ = nullptr;
  std::set<std::string> coordinatorKinds_;
  bool syncing_ = false;
  std::atomic<bool> wechatBound_{false};
  bool ignoreCtx_ = false;

  base::UniqueFd inR_, inW_, outR_, outW_;
  std::FILE* diag_ = nullptr;
  std::thread runner_;
  hostResult result_;
  std::promise<void> done_;
  std::future<void> doneF_ = done_.get_future();

  std::mutex mu_;  // guards the maps below
  std::map<std::string, std::shared_ptr<FakeTransport>> transports_;
  std::vector<std::shared_ptr<FakeCoordinator>> coordinators_;
};

}  // namespace parleyd::host::hosttest
