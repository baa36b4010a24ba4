#include "parleyd/router/router.h"

#include <cstdio>

namespace parleyd::router {

const base::Error& ErrShutDown() {
  static const base::Error err = base::Error::New("router: shut down");
  return err;
}

std::string convKey(const transport::InboundMessage& msg) { return msg.UserID + "::" + msg.ChatID; }

Router::Router(transport::TransportPtr tr, std::shared_ptr<command::Router> commands,
               std::shared_ptr<state::Store> store, std::shared_ptr<hostclient::ProcessPool> pool,
               std::string conversation_cwd)
    : commands_(std::move(commands)),
      state_(std::move(store)),
      pool_(std::move(pool)),
      conversationCwd_(std::move(conversation_cwd)),
      tr_(std::move(tr)),
      tokenBase_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<uintptr_t>(this)) {
  if (pool_) poolView_ = std::make_shared<command::ProcessPoolView>(pool_);
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

Router::~Router() {
  Shutdown();
  cancel_();
}

std::unique_ptr<Router> New(transport::TransportPtr tr, std::shared_ptr<command::Router> commands,
                            std::shared_ptr<state::Store> store, std::shared_ptr<hostclient::ProcessPool> pool,
                            std::string conversation_cwd) {
  return std::make_unique<Router>(std::move(tr), std::move(commands), std::move(store), std::move(pool),
                                  std::move(conversation_cwd));
}

void Router::SetTransport(transport::TransportPtr tr) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  tr_ = std::move(tr);
}

void Router::SetDatedCwd(bool on) { datedCwd_ = on; }

void Router::SetBridgeClock(std::shared_ptr<base::TimeSource> clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = std::move(clock);
}

transport::TransportPtr Router::currentTransport() {
  std::lock_guard<std::mutex> lock(mu_);
  return tr_;
}

bool Router::stopRunning(const transport::InboundMessage& msg, const std::vector<std::string>& args) {
  // Called under mu_.
  std::string key = convKey(msg);
  auto it = running_.find(key);
  if (it == running_.end()) return false;
  if (!args.empty() && args.front() != it->second->Token()) return false;  // an older turn's button
  std::shared_ptr<Queue> q;
  if (auto qi = queues_.find(key); qi != queues_.end()) q = qi->second;
  // Another /stop waiting in the queue joins this one; it is not a dropped
  // message.
  return it->second->Stop([&q] {
    int n = 0;
    while (q) {
      auto m = q->TryTake();
      if (!m) break;
      if (!command::StopArgs(m->Text)) n++;
    }
    return n;
  });
}

base::Error Router::HandleInbound(const base::Ctx& ctx, transport::InboundMessage msg) {
  std::shared_ptr<Queue> q;
  auto stop = command::StopArgs(msg.Text);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrShutDown();
    if (stop && commands_ && stopRunning(msg, *stop)) return base::Error();
    auto& slot = queues_[convKey(msg)];
    if (!slot) {
      slot = std::make_shared<Queue>(kQueueSize);
      {
        std::lock_guard<std::mutex> alock(activeMu_);
        active_++;
      }
      workers_.emplace_back(&Router::worker, this, slot);
    }
    q = slot;
  }
  base::Error err = q->Put(ctx, std::move(msg));
  if (err.Is(base::QueueClosed())) return ErrShutDown();
  return err;
}

void Router::Shutdown(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> serial(shutdownMu_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      closed_ = true;
      for (auto& [key, q] : queues_) q->Close();
      queues_.clear();
    }
    workers.swap(workers_);
  }
  {
    std::unique_lock<std::mutex> lock(activeMu_);
    activeCv_.wait_for(lock, grace, [this] { return active_ == 0; });
  }
  cancel_();
  for (auto& t : workers) t.join();
}

command::Env Router::envFor(const transport::InboundMessage& msg) const {
  command::Env env;
  env.UserID = msg.UserID;
  env.ChatID = msg.ChatID;
  env.ConversationCwd = conversationCwd_;
  env.State = state_;
  env.HostPool = poolView_;
  return env;
}

void Router::sendErrorReply(const base::Ctx& ctx, const std::string& chat_id, const base::Error& err) {
  auto tr = currentTransport();
  if (!tr) return;
  transport::OutboundMessage m;
  m.Text = "error: " + err.message();
  (void)tr->SendMessage(ctx, chat_id, m);
}

void Router::worker(std::shared_ptr<Queue> q) {
  const base::Ctx& ctx = ctx_;
  std::optional<transport::InboundMessage> next;
  for (;;) {
    if (ctx->Done()) break;  // shut down
    transport::InboundMessage msg;
    if (next) {
      msg = std::move(*next);
      next.reset();
    } else {
      auto taken = q->Take(ctx);
      if (!taken.ok()) break;  // closed and drained, or shut down
      msg = std::move(*taken);
    }

    auto res = commands_ ? commands_->Dispatch(ctx, envFor(msg), msg.Text)
                         : base::Result<command::Result>(command::Result{.NotACommand = true});
    if (!res.ok()) {
      sendErrorReply(ctx, msg.ChatID, res.error());
      continue;
    }
    if (!res->NotACommand) {
      if (!res->Reply.Text.empty() || !res->Reply.Blocks.empty()) {
        if (auto tr = currentTransport()) {
          auto sent = tr->SendMessage(ctx, msg.ChatID, res->Reply);
          if (!sent.ok()) sendErrorReply(ctx, msg.ChatID, sent.error());
        }
      }
      continue;
    }
    Turn::Outcome r = runTurn(ctx, msg, *q);
    if (r.Err) sendErrorReply(ctx, msg.ChatID, r.Err);
    next = std::move(r.Next);
  }
  std::lock_guard<std::mutex> lock(activeMu_);
  active_--;
  activeCv_.notify_all();
}

Turn::Outcome Router::runTurn(const base::Ctx& ctx, const transport::InboundMessage& msg, Queue& q) {
  TurnEnv env;
  env.Transport = currentTransport();
  env.Store = state_;
  env.Pool = pool_;
  env.ConversationCwd = conversationCwd_;
  env.DatedCwd = datedCwd_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    env.Clock = clock_;
  }
  if (commands_) {
    std::lock_guard<std::mutex> lock(mu_);
    char token[24];
    std::snprintf(token, sizeof token, "%llx", static_cast<unsigned long long>(tokenBase_ + ++turnSerial_));
    env.StopToken = token;
  }
  env.ErrorReply = [this, ctx](const std::string& chat_id, const base::Error& err) {
    sendErrorReply(ctx, chat_id, err);
  };
  Turn turn(std::move(env), msg);
  std::string key = convKey(msg);
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_[key] = &turn;
  }
  Turn::Outcome out = turn.Run(ctx, q);
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_.erase(key);
  }
  return out;
}

}  // namespace parleyd::router
