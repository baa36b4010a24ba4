#include "parleyd/router/turn.h"

#include <chrono>
#include <cstdio>
#include <tuple>

#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "base/waiter.h"
#include "parleyd/command/command.h"
#include "parleyd/hostclient/messages.h"

namespace parleyd::router {

std::string promptForm(const transport::InboundMessage& msg) {
  if (msg.Attachments.empty()) return msg.Text;
  std::string out;
  for (const auto& a : msg.Attachments) {
    if (!a.URL.empty()) out += "@" + a.URL + "\n";
  }
  return out + msg.Text;
}

std::string QueuedText(int running) {
  char buf[128];
  std::snprintf(buf, sizeof buf, kQueuedText, running);
  return buf;
}

bool needsRestart(const base::Error& err) {
  if (!err) return false;
  auto f = hostclient::FindTypedFailure(err);
  return f && f->Recoverability() == "restart_session";
}

Turn::Turn(TurnEnv env, transport::InboundMessage first)
    : env_(std::move(env)), first_(std::move(first)), shownReaction_(env_.ShownReaction) {}

Turn::~Turn() {
  stopBridge();
  if (lease_ && !discarded_) lease_->Release();
}

base::Result<std::string> Turn::workingDir() {
  if (!env_.DatedCwd) return env_.ConversationCwd;
  std::string cwd = base::Join(env_.ConversationCwd, base::LocalDate(std::chrono::system_clock::now()));
  if (auto err = base::MakeDirs(cwd, 0755)) return base::Error::Wrap("create dated cwd", err);
  return cwd;
}

void Turn::storePath(const base::Ctx& ctx, const std::string& path) {
  if (!env_.Store) return;
  (void)env_.Store->SetSession(
      ctx, state::SessionEntry{.UserID = first_.UserID, .ChatID = first_.ChatID, .SessionPath = path});
}

void Turn::discardIfRestart(const base::Error& err) {
  if (lease_ && !discarded_ && needsRestart(err)) {
    (void)lease_->Discard();
    discarded_ = true;
  }
}

void Turn::startBridge(const base::Ctx& ctx, const std::string& inbound_ref) {
  bridge_ = std::make_unique<bridge::Bridge>(env_.Transport, first_.ChatID, env_.Clock);
  bridge_->SetInboundRef(inbound_ref);
  if (inbound_ref == first_.MessageID && !shownReaction_.empty()) {
    bridge_->SetStatusReactionShown(shownReaction_);
    shownReaction_.clear();
  }
  hostclient::HostSessionPtr session = session_;
  bridge_->SetHostResponder([session](const base::Ctx& c, hostclient::Command cmd) {
    return session->SendNoReply(c, std::move(cmd));
  });
  bridge_->SetPathChangeHandler([this](const std::string& path) { storePath(storeCtx_, path); });
  bridge_->SetPermissionToken(env_.StopToken);
  if (!env_.StopToken.empty()) {
    bridge_->SetStopButton({command::kStopButtonLabel, std::string("/") + command::kStopWord + " " + env_.StopToken});
  }
  auto [bctx, cancel] = base::WithCancel(ctx);
  bridgeCancel_ = cancel;
  bridgeThread_ = std::thread([this, bctx = bctx, events = session_->Events()] {
    bridgeDone_.TryPut(bridge_->Run(bctx, events));
  });
}

void Turn::stopBridge() {
  if (bridgeCancel_) bridgeCancel_();
  if (bridgeThread_.joinable()) bridgeThread_.join();
  bridgeCancel_ = nullptr;
}

bool Turn::bridgeFinished(const base::Ctx& ctx, base::Error err, Outcome& out) {
  stopBridge();
  runsDone_++;
  discardIfRestart(err);
  if (runsDone_ < endsNeeded_ && !discarded_ && !ctx->Done() && !laterRefs_.empty()) {
    // The agent is answering a message it took after its turn had ended.
    if (err && !firstRunErr_) firstRunErr_ = err;
    std::string ref = laterRefs_.front();
    laterRefs_.pop_front();
    startBridge(ctx, ref);
    return false;
  }
  out.Err = firstRunErr_ ? firstRunErr_ : err;
  complete_ = runsDone_ >= endsNeeded_ && !ctx->Done();
  return true;
}

bool Turn::steer(const base::Ctx& ctx, const transport::InboundMessage& m, Outcome& out) {
  auto steered = session_->Send(ctx, hostclient::SteerCommand(promptForm(m)));
  if (!steered.ok()) {
    if (needsRestart(steered.error())) {
      discardIfRestart(steered.error());
      out.Err = steered.error();
      return false;
    }
    // The steered message is not lost silently: tell its sender.
    if (!ctx->Done() && env_.ErrorReply) env_.ErrorReply(m.ChatID, steered.error());
    return true;
  }
  if (steered->AgentEndsBefore >= agentEndsBase_ + endsNeeded_) {
    // Every agent turn so far had ended when the agent took the message: it
    // started another turn with it.
    endsNeeded_++;
    laterRefs_.push_back(m.MessageID);
  }
  return true;
}

bool Turn::Stop(const std::function<int()>& drop) {
  std::lock_guard<std::mutex> lock(stopMu_);
  if (finished_ || stopped_) return false;
  stopped_ = true;
  if (drop) dropped_ += drop();
  if (stopCancel_) stopCancel_();
  return true;
}

std::optional<transport::InboundMessage> Turn::takeUnlessStopped(MessageQueue& q) {
  std::lock_guard<std::mutex> lock(stopMu_);
  if (stopped_) return std::nullopt;
  return q.TryTake();
}

bool Turn::stopRequested() {
  std::lock_guard<std::mutex> lock(stopMu_);
  return stopped_;
}

bool Turn::finish() {
  std::lock_guard<std::mutex> lock(stopMu_);
  finished_ = true;
  return stopped_;
}

void Turn::reply(const base::Ctx& ctx, const std::string& text) {
  if (!env_.Transport) return;
  transport::OutboundMessage m;
  m.Text = text;
  (void)env_.Transport->SendMessage(ctx, first_.ChatID, m);
}

void Turn::queued(const base::Ctx& ctx, int running) {
  if (shownReaction_.empty() && env_.Transport && env_.Transport->Capabilities().SupportsReactions &&
      !first_.MessageID.empty()) {
    if (auto* reactor = dynamic_cast<transport::Reactor*>(env_.Transport.get())) {
      if (!reactor->AddReaction(ctx, first_.ChatID, first_.MessageID, bridge::kReactionWorking)) {
        shownReaction_ = bridge::kReactionWorking;
      }
    }
  }
  reply(ctx, QueuedText(running));
}

void Turn::failedReaction(const base::Ctx& ctx) {
  if (bridge_ || !env_.Transport || !env_.Transport->Capabilities().SupportsReactions || first_.MessageID.empty()) {
    return;
  }
  auto* reactor = dynamic_cast<transport::Reactor*>(env_.Transport.get());
  if (!reactor) return;
  if (!shownReaction_.empty()) {
    (void)reactor->RemoveReaction(ctx, first_.ChatID, first_.MessageID, shownReaction_);
    shownReaction_.clear();
  }
  (void)reactor->AddReaction(ctx, first_.ChatID, first_.MessageID, bridge::kReactionFailed);
}

void Turn::stopFromQueue(const base::Ctx& ctx, const transport::InboundMessage& m,
                         const std::vector<std::string>& args) {
  (void)m;
  bool mine = args.empty() || args.front() == env_.StopToken;
  if (mine && Stop()) return;
  reply(ctx, command::kStopNothingRunning);
}

void Turn::endStopped(const base::Ctx& ctx, Outcome& out) {
  int dropped = extraDropped_;
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    dropped += dropped_;
  }
  if (out.Next) dropped++;  // waited for the next turn
  out = Outcome{};
  out.Stopped = true;
  failedReaction(ctx);
  reply(ctx, command::StoppedText(dropped));
  // The agent may still be working: its session goes (abort, end of input,
  // kill after the close timeout). The session file stays for the next turn.
  if (lease_ && !discarded_ && prompted_ && !complete_) {
    (void)lease_->Discard();
    discarded_ = true;
  }
}

Turn::Outcome Turn::Run(const base::Ctx& ctx, MessageQueue& q) {
  storeCtx_ = ctx;
  base::Ctx tctx;
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    std::tie(tctx, stopCancel_) = base::WithCancel(ctx);
    if (stopped_) stopCancel_();
  }
  Outcome out = drive(ctx, tctx, q);
  stopBridge();
  if (finish()) {
    endStopped(ctx, out);
  } else if (out.Err && !shownReaction_.empty()) {
    failedReaction(ctx);  // the wait for an agent ran out
  }
  if (lease_) {
    if (!discarded_) lease_->Release();
    lease_.reset();
  }
  stopCancel_();
  return out;
}

Turn::Outcome Turn::drive(const base::Ctx& ctx, const base::Ctx& tctx, MessageQueue& q) {
  Outcome out;
  std::string stored;
  if (env_.Store) {
    auto entry = env_.Store->GetSession(ctx, first_.UserID, first_.ChatID);
    if (entry.ok() && entry->has_value()) stored = (*entry)->SessionPath;
  }
  auto cwd = workingDir();
  if (!cwd.ok()) return {cwd.error(), std::nullopt};
  if (!env_.Pool) return {base::Error::New("acquire session: no agent pool"), std::nullopt};
  hostclient::AcquireWait wait;
  wait.Since = env_.WaitingSince;
  wait.Notified = env_.WaitNotified;
  wait.OnQueued = [this, &tctx](int running) { queued(tctx, running); };
  auto acquired = env_.Pool->Acquire(tctx, *cwd, stored, wait);
  if (!acquired.ok()) return {base::Error::Wrap("acquire session", acquired.error()), std::nullopt};
  lease_ = std::move(*acquired);
  session_ = lease_->Session;

  if (std::string sp = session_->SessionPath(); !sp.empty() && sp != stored) storePath(ctx, sp);

  std::string prompt = promptForm(first_);
  while (auto waiting = takeUnlessStopped(q)) {
    if (auto args = command::StopArgs(waiting->Text)) {
      stopFromQueue(ctx, *waiting, *args);
      continue;
    }
    extraDropped_++;  // counted only if the turn is stopped before it starts
    prompt += "\n" + promptForm(*waiting);
  }
  if (stopRequested()) return out;
  extraDropped_ = 0;
  prompted_ = true;
  auto sent = session_->Send(tctx, hostclient::PromptCommand(prompt));
  if (!sent.ok()) {
    discardIfRestart(sent.error());
    return {base::Error::Wrap("send prompt", sent.error()), std::nullopt};
  }
  agentEndsBase_ = sent->AgentEndsBefore;
  startBridge(tctx, first_.MessageID);

  base::Waiter waiter;
  base::Subscription onCancel = tctx->OnCancel(waiter.Waker());
  base::Subscription onDone = bridgeDone_.Subscribe(waiter.Waker());
  base::Subscription onMessage = q.Subscribe(waiter.Waker());
  bool takeMessages = true;
  std::optional<transport::InboundMessage> handBack;
  auto stopTaking = [&] {
    takeMessages = false;
    onMessage.Reset();
  };
  for (;;) {
    if (ctx->Done()) {  // shutting down
      out.Err = ctx->Err();
      break;
    }
    if (tctx->Done()) {  // stopped
      out.Next = std::move(handBack);
      break;
    }
    if (auto err = bridgeDone_.TryTake()) {
      if (bridgeFinished(tctx, *err, out)) {
        out.Next = std::move(handBack);
        break;
      }
      continue;
    }
    if (takeMessages && q.closed()) stopTaking();  // shutting down: take no more messages
    if (takeMessages) {
      if (auto m = takeUnlessStopped(q)) {
        if (auto args = command::StopArgs(m->Text)) {
          stopFromQueue(ctx, *m, *args);
          continue;
        }
        // The answer to the agent's pending permission request, by number or
        // button; a press of an earlier request's button is only answered.
        if (bridge_ && bridge_->OfferReply(m->Text)) continue;
        if (command::PermitArgs(m->Text)) {
          reply(ctx, command::kPermitStale);
          continue;
        }
        if (auto finished = bridgeDone_.TryTake()) {
          if (bridgeFinished(tctx, *finished, out)) {  // the message starts the next turn
            out.Next = std::move(*m);
            break;
          }
        }
        if (bridge_->AgentEnded() && runsDone_ + 1 >= endsNeeded_) {
          // The agent has ended its last turn and the bridge is only
          // flushing: the message starts the next turn (where a command is
          // still a command). Wait for the bridge.
          handBack = std::move(*m);
          stopTaking();
          continue;
        }
        if (!steer(tctx, *m, out)) break;
        continue;
      }
    }
    waiter.Wait();
  }
  return out;
}

}  // namespace parleyd::router
