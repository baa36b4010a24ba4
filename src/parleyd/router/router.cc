#include "parleyd/router/router.h"

#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "base/waiter.h"
#include "parleyd/bridge/bridge.h"

namespace parleyd::router {

const base::Error& ErrShutDown() {
  static const base::Error err = base::Error::New("router: shut down");
  return err;
}

std::string convKey(const transport::InboundMessage& msg) { return msg.UserID + "::" + msg.ChatID; }

std::string promptForm(const transport::InboundMessage& msg) {
  if (msg.Attachments.empty()) return msg.Text;
  std::string out;
  for (const auto& a : msg.Attachments) {
    if (!a.URL.empty()) out += "@" + a.URL + "\n";
  }
  return out + msg.Text;
}

bool needsRestart(const base::Error& err) {
  if (!err) return false;
  auto f = hostclient::FindTypedFailure(err);
  return f && f->Recoverability() == "restart_session";
}

Router::Router(transport::TransportPtr tr, std::shared_ptr<command::Router> commands,
               std::shared_ptr<state::Store> store, std::shared_ptr<hostclient::ProcessPool> pool,
               std::string conversation_cwd)
    : commands_(std::move(commands)),
      state_(std::move(store)),
      pool_(std::move(pool)),
      conversationCwd_(std::move(conversation_cwd)),
      tr_(std::move(tr)) {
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

base::Error Router::HandleInbound(const base::Ctx& ctx, transport::InboundMessage msg) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrShutDown();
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
    turnResult r = runTurn(ctx, msg, *q);
    if (r.err) sendErrorReply(ctx, msg.ChatID, r.err);
    next = std::move(r.next);
  }
  std::lock_guard<std::mutex> lock(activeMu_);
  active_--;
  activeCv_.notify_all();
}

Router::turnResult Router::runTurn(const base::Ctx& ctx, const transport::InboundMessage& msg, Queue& q) {
  const std::string user = msg.UserID;
  const std::string chat = msg.ChatID;

  std::string stored;
  if (state_) {
    auto entry = state_->GetSession(ctx, user, chat);
    if (entry.ok() && entry->has_value()) stored = (*entry)->SessionPath;
  }

  std::string cwd = conversationCwd_;
  if (datedCwd_) {
    cwd = base::Join(conversationCwd_, base::LocalDate(std::chrono::system_clock::now()));
    if (auto err = base::MakeDirs(cwd, 0755)) return {base::Error::Wrap("create dated cwd", err), std::nullopt};
  }

  if (!pool_) return {base::Error::New("acquire session: no agent pool"), std::nullopt};
  auto acquired = pool_->Acquire(ctx, cwd, stored);
  if (!acquired.ok()) return {base::Error::Wrap("acquire session", acquired.error()), std::nullopt};
  hostclient::Acquired lease = std::move(*acquired);
  hostclient::HostSessionPtr session = lease.Session;
  bool discarded = false;
  auto discardIfRestart = [&](const base::Error& err) {
    if (!discarded && needsRestart(err)) {
      (void)lease.Discard();
      discarded = true;
    }
  };

  if (std::string sp = session->SessionPath(); !sp.empty() && sp != stored && state_) {
    (void)state_->SetSession(ctx, state::SessionEntry{.UserID = user, .ChatID = chat, .SessionPath = sp});
  }

  std::string prompt = promptForm(msg);
  while (auto waiting = q.TryTake()) prompt += "\n" + promptForm(*waiting);

  auto sent = session->Send(ctx, hostclient::Command{.Type = "prompt", .Data = base::Json{{"message", prompt}}});
  if (!sent.ok()) {
    discardIfRestart(sent.error());
    if (!discarded) lease.Release();
    return {base::Error::Wrap("send prompt", sent.error()), std::nullopt};
  }

  std::shared_ptr<base::TimeSource> clock;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clock = clock_;
  }
  bridge::Bridge br(currentTransport(), chat, clock);
  br.SetInboundRef(msg.MessageID);
  br.SetHostResponder([session](const base::Ctx& c, hostclient::Command cmd) {
    return session->SendNoReply(c, std::move(cmd));
  });
  br.SetPathChangeHandler([this, ctx, user, chat](const std::string& path) {
    if (state_) (void)state_->SetSession(ctx, state::SessionEntry{.UserID = user, .ChatID = chat, .SessionPath = path});
  });

  auto [bctx, bcancel] = base::WithCancel(ctx);
  base::BoundedQueue<base::Error> done(1);
  auto events = session->Events();
  std::thread bridgeThread([&br, &done, bctx = bctx, events] { done.TryPut(br.Run(bctx, events)); });

  turnResult out;
  {
    base::Waiter waiter;
    base::Subscription onCancel = ctx->OnCancel(waiter.Waker());
    base::Subscription onDone = done.Subscribe(waiter.Waker());
    base::Subscription onMessage = q.Subscribe(waiter.Waker());
    bool takeMessages = true;
    std::optional<transport::InboundMessage> handBack;
    for (;;) {
      if (ctx->Done()) {  // shutting down
        out.err = ctx->Err();
        break;
      }
      if (auto err = done.TryTake()) {
        discardIfRestart(*err);
        out.err = *err;
        out.next = std::move(handBack);
        break;
      }
      if (takeMessages && q.closed()) {  // shutting down: take no more messages
        takeMessages = false;
        onMessage.Reset();
      }
      if (takeMessages) {
        if (auto m = q.TryTake()) {
          if (auto finished = done.TryTake()) {  // the turn ended meanwhile: the message starts the next one
            discardIfRestart(*finished);
            out.err = *finished;
            out.next = std::move(*m);
            break;
          }
          if (br.AgentEnded()) {
            // The agent has ended its turn and the bridge is only flushing:
            // steering now would reach an agent that is no longer in a turn.
            // Keep the message for the next turn and wait for the bridge.
            handBack = std::move(*m);
            takeMessages = false;
            onMessage.Reset();
            continue;
          }
          base::Json data{{"message", promptForm(*m)}, {"streamingBehavior", "steer"}};
          auto steered = session->Send(ctx, hostclient::Command{.Type = "prompt", .Data = std::move(data)});
          if (!steered.ok()) {
            if (needsRestart(steered.error())) {
              discardIfRestart(steered.error());
              out.err = steered.error();
              break;
            }
            // The steered message is not lost silently: tell its sender.
            if (!ctx->Done()) sendErrorReply(ctx, m->ChatID, steered.error());
          }
          continue;
        }
      }
      waiter.Wait();
    }
  }
  bcancel();
  bridgeThread.join();
  if (!discarded) lease.Release();
  return out;
}

}  // namespace parleyd::router
