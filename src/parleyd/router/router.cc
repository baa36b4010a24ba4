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
      maxWorkers_((pool_ ? pool_->Stats().MaxSize : 1) + kExtraWorkers),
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

std::shared_ptr<base::TimeSource> Router::poolClock() { return pool_ ? pool_->clock() : base::RealTime(); }

int Router::sessionsRunning() { return pool_ ? pool_->Stats().InFlight : 0; }

bool Router::stopRunning(const transport::InboundMessage& msg, const std::vector<std::string>& args) {
  // Called under mu_.
  std::string key = convKey(msg);
  auto it = running_.find(key);
  if (it == running_.end()) return false;
  if (!args.empty() && args.front() != it->second->Token()) return false;  // an older turn's button
  std::shared_ptr<Queue> q;
  if (auto ci = conversations_.find(key); ci != conversations_.end()) q = ci->second->q;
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

bool Router::stopWaiting(const transport::InboundMessage& msg, const std::vector<std::string>& args) {
  // Called under mu_. A button carries a token of a turn that ran; none runs
  // while the conversation waits for a worker.
  if (!args.empty()) return false;
  auto ci = conversations_.find(convKey(msg));
  if (ci == conversations_.end() || !ci->second->waiting) return false;
  ConvPtr conv = ci->second;
  int dropped = 0;
  while (auto m = conv->q->TryTake()) {
    if (!command::StopArgs(m->Text)) dropped++;
  }
  if (dropped == 0) return false;  // only /stops were waiting: answered as usual
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (*it == conv) {
      waiting_.erase(it);
      break;
    }
  }
  conv->waiting = false;
  unscheduleLocked(conv);
  // The first message is the turn that waited; the others were queued behind.
  outbox_.push_back(StopReply{msg.ChatID, command::StoppedText(dropped - 1), conv->headID, conv->reacted});
  startNotifierLocked();
  return true;
}

base::Error Router::HandleInbound(const base::Ctx& ctx, transport::InboundMessage msg) {
  ConvPtr conv;
  auto stop = command::StopArgs(msg.Text);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrShutDown();
    if (stop && commands_ && (stopRunning(msg, *stop) || stopWaiting(msg, *stop))) return base::Error();
    std::string key = convKey(msg);
    auto& slot = conversations_[key];
    if (!slot) {
      slot = std::make_shared<Conversation>();
      slot->key = key;
      slot->chatID = msg.ChatID;
      slot->q = std::make_shared<Queue>(kQueueSize);
    }
    conv = slot;
    conv->putters++;
  }
  const std::string id = msg.MessageID;
  base::Error err = conv->q->Put(ctx, std::move(msg));
  std::lock_guard<std::mutex> lock(mu_);
  conv->putters--;
  if (!err && !conv->scheduled && !closed_) {
    conv->headID = id;
    scheduleLocked(conv);
  } else if (!conv->scheduled) {
    unscheduleLocked(conv);
    if (!err) return ErrShutDown();  // shut down while it went in: nobody serves it
  }
  if (err.Is(base::QueueClosed())) return ErrShutDown();
  return err;
}

void Router::reapLocked() {
  for (uint64_t id : finished_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    // The worker has left the lock for good; join only waits for its return.
    it->second.join();
    workers_.erase(it);
  }
  finished_.clear();
}

void Router::scheduleLocked(const ConvPtr& conv) {
  conv->scheduled = true;
  reapLocked();
  if (idle_ > static_cast<int>(handoff_.size())) {
    handoff_.push_back(conv);
    workCv_.notify_one();
    return;
  }
  if (active_ < maxWorkers_) {
    active_++;
    uint64_t id = ++nextWorker_;
    workers_.emplace(id, std::thread(&Router::worker, this, id, conv, std::nullopt));
    return;
  }
  conv->waiting = true;
  conv->notified = false;
  conv->reacted = false;
  conv->waitingSince = poolClock()->Now();
  waiting_.push_back(conv);
  startNotifierLocked();
}

void Router::unscheduleLocked(const ConvPtr& conv) {
  conv->scheduled = false;
  if (conv->putters > 0 || conv->q->size() > 0) return;
  auto it = conversations_.find(conv->key);
  if (it != conversations_.end() && it->second == conv) conversations_.erase(it);
}

void Router::startNotifierLocked() {
  if (notifierWake_) notifierWake_();
  if (notifierRunning_) return;
  if (notifier_.joinable()) notifier_.join();  // it has left the lock for good
  notifierRunning_ = true;
  notifier_ = std::thread(&Router::notifier, this);
}

void Router::notifier() {
  std::shared_ptr<base::TimeSource> clock = poolClock();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!outbox_.empty()) {
      StopReply r = std::move(outbox_.front());
      outbox_.pop_front();
      transport::TransportPtr tr = tr_;
      lock.unlock();
      if (tr) {
        auto* reactor = dynamic_cast<transport::Reactor*>(tr.get());
        if (reactor && tr->Capabilities().SupportsReactions && !r.messageID.empty()) {
          if (r.reacted) (void)reactor->RemoveReaction(ctx_, r.chat, r.messageID, bridge::kReactionWorking);
          (void)reactor->AddReaction(ctx_, r.chat, r.messageID, bridge::kReactionFailed);
        }
        transport::OutboundMessage m;
        m.Text = r.text;
        (void)tr->SendMessage(ctx_, r.chat, m);
      }
      lock.lock();
      continue;
    }
    // The first waiting conversation not told yet (waiting_ is in time order).
    ConvPtr due;
    for (const auto& c : waiting_) {
      if (!c->notified) {
        due = c;
        break;
      }
    }
    if (!due || ctx_->Done()) break;
    auto now = clock->Now();
    auto at = due->waitingSince + hostclient::kQueueNoticeAfter;
    if (now >= at) {
      due->notified = true;
      transport::TransportPtr tr = tr_;
      std::string chat = due->chatID;
      std::string head = due->headID;
      auto* reactor = dynamic_cast<transport::Reactor*>(tr.get());
      if (!reactor || !tr->Capabilities().SupportsReactions || head.empty()) reactor = nullptr;
      // Marked before it is set, so a /stop or a worker that comes meanwhile
      // replaces it (removing a reaction that is not there is harmless).
      due->reacted = reactor != nullptr;
      lock.unlock();
      int running = sessionsRunning();
      if (reactor) (void)reactor->AddReaction(ctx_, chat, head, bridge::kReactionWorking);
      if (tr) {
        transport::OutboundMessage m;
        m.Text = QueuedText(running);
        (void)tr->SendMessage(ctx_, chat, m);
      }
      lock.lock();
      continue;
    }
    auto [sctx, wake] = base::WithCancel(ctx_);
    notifierWake_ = wake;
    lock.unlock();
    (void)clock->Sleep(sctx, at - now);
    lock.lock();
    notifierWake_ = nullptr;
    wake();
  }
  notifierRunning_ = false;
  cv_.notify_all();
}

void Router::Shutdown(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> serial(shutdownMu_);
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!closed_) {
      closed_ = true;
      for (auto& [key, conv] : conversations_) conv->q->Close();
      for (auto& conv : waiting_) conv->q->Close();
      workCv_.notify_all();  // idle workers leave (after taking a handed conversation)
    }
    cv_.wait_for(lock, grace, [this] { return active_ == 0; });
  }
  cancel_();
  std::map<uint64_t, std::thread> workers;
  std::thread notifier;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (notifierWake_) notifierWake_();
    // Workers end once the context is cancelled; none starts after closed_.
    cv_.wait(lock, [this] { return active_ == 0; });
    workers.swap(workers_);
    finished_.clear();
    notifier.swap(notifier_);
    waiting_.clear();
    handoff_.clear();
    conversations_.clear();
  }
  for (auto& [id, t] : workers) t.join();
  if (notifier.joinable()) notifier.join();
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

void Router::worker(uint64_t id, ConvPtr conv, std::optional<WaitStart> start) {
  for (;;) {
    serve(conv, start);
    std::unique_lock<std::mutex> lock(mu_);
    if (conv->q->size() > 0 && !ctx_->Done()) {
      start.reset();
      continue;  // a message came in after the last look
    }
    unscheduleLocked(conv);
    if (waiting_.empty() && !ctx_->Done()) {
      // Stay a little for the next conversation that needs a worker, so a
      // steady trickle of messages does not start a thread for each.
      idle_++;
      workCv_.wait_for(lock, kWorkerLinger, [this] { return !handoff_.empty() || closed_; });
      idle_--;
      if (!handoff_.empty() && !ctx_->Done()) {
        conv = handoff_.front();
        handoff_.pop_front();
        start.reset();
        continue;
      }
    }
    if (waiting_.empty() || ctx_->Done()) {
      active_--;
      finished_.push_back(id);
      cv_.notify_all();
      return;
    }
    conv = waiting_.front();
    waiting_.pop_front();
    conv->waiting = false;
    start = WaitStart{conv->waitingSince, conv->notified, conv->reacted ? conv->headID : std::string()};
  }
}

void Router::serve(const ConvPtr& conv, std::optional<WaitStart> start) {
  const base::Ctx& ctx = ctx_;
  Queue& q = *conv->q;
  std::optional<transport::InboundMessage> next;
  for (;;) {
    if (ctx->Done()) return;  // shut down
    transport::InboundMessage msg;
    if (next) {
      msg = std::move(*next);
      next.reset();
    } else {
      auto taken = q.TryTake();
      if (!taken) return;  // drained: the worker looks again under the lock
      msg = std::move(*taken);
    }

    auto res = commands_ ? commands_->Dispatch(ctx, envFor(msg), msg.Text)
                         : base::Result<command::Result>(command::Result{.NotACommand = true});
    if (!res.ok()) {
      sendErrorReply(ctx, msg.ChatID, res.error());
      start.reset();
      continue;
    }
    if (!res->NotACommand) {
      if (!res->Reply.Text.empty() || !res->Reply.Blocks.empty()) {
        if (auto tr = currentTransport()) {
          auto sent = tr->SendMessage(ctx, msg.ChatID, res->Reply);
          if (!sent.ok()) sendErrorReply(ctx, msg.ChatID, sent.error());
        }
      }
      start.reset();
      continue;
    }
    Turn::Outcome r = runTurn(ctx, msg, q, start);
    start.reset();
    if (r.Err) sendErrorReply(ctx, msg.ChatID, r.Err);
    next = std::move(r.Next);
  }
}

Turn::Outcome Router::runTurn(const base::Ctx& ctx, const transport::InboundMessage& msg, Queue& q,
                              const std::optional<WaitStart>& start) {
  TurnEnv env;
  env.Transport = currentTransport();
  env.Store = state_;
  env.Pool = pool_;
  env.ConversationCwd = conversationCwd_;
  env.DatedCwd = datedCwd_;
  if (start) {
    env.WaitingSince = start->since;
    env.WaitNotified = start->notified;
    if (!start->reactedID.empty() && start->reactedID == msg.MessageID) env.ShownReaction = bridge::kReactionWorking;
  }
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
