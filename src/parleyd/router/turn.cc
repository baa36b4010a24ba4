#include "parleyd/router/turn.h"

#include <chrono>

#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "base/waiter.h"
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

bool needsRestart(const base::Error& err) {
  if (!err) return false;
  auto f = hostclient::FindTypedFailure(err);
  return f && f->Recoverability() == "restart_session";
}

Turn::Turn(TurnEnv env, transport::InboundMessage first) : env_(std::move(env)), first_(std::move(first)) {}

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
  hostclient::HostSessionPtr session = session_;
  bridge_->SetHostResponder([session](const base::Ctx& c, hostclient::Command cmd) {
    return session->SendNoReply(c, std::move(cmd));
  });
  bridge_->SetPathChangeHandler([this, ctx](const std::string& path) { storePath(ctx, path); });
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

Turn::Outcome Turn::Run(const base::Ctx& ctx, MessageQueue& q) {
  Outcome out;
  std::string stored;
  if (env_.Store) {
    auto entry = env_.Store->GetSession(ctx, first_.UserID, first_.ChatID);
    if (entry.ok() && entry->has_value()) stored = (*entry)->SessionPath;
  }
  auto cwd = workingDir();
  if (!cwd.ok()) return {cwd.error(), std::nullopt};
  if (!env_.Pool) return {base::Error::New("acquire session: no agent pool"), std::nullopt};
  auto acquired = env_.Pool->Acquire(ctx, *cwd, stored);
  if (!acquired.ok()) return {base::Error::Wrap("acquire session", acquired.error()), std::nullopt};
  lease_ = std::move(*acquired);
  session_ = lease_->Session;

  if (std::string sp = session_->SessionPath(); !sp.empty() && sp != stored) storePath(ctx, sp);

  std::string prompt = promptForm(first_);
  while (auto waiting = q.TryTake()) prompt += "\n" + promptForm(*waiting);
  auto sent = session_->Send(ctx, hostclient::PromptCommand(prompt));
  if (!sent.ok()) {
    discardIfRestart(sent.error());
    return {base::Error::Wrap("send prompt", sent.error()), std::nullopt};
  }
  agentEndsBase_ = sent->AgentEndsBefore;
  startBridge(ctx, first_.MessageID);

  base::Waiter waiter;
  base::Subscription onCancel = ctx->OnCancel(waiter.Waker());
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
    if (auto err = bridgeDone_.TryTake()) {
      if (bridgeFinished(ctx, *err, out)) {
        out.Next = std::move(handBack);
        break;
      }
      continue;
    }
    if (takeMessages && q.closed()) stopTaking();  // shutting down: take no more messages
    if (takeMessages) {
      if (auto m = q.TryTake()) {
        if (auto finished = bridgeDone_.TryTake()) {
          if (bridgeFinished(ctx, *finished, out)) {  // the message starts the next turn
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
        if (!steer(ctx, *m, out)) break;
        continue;
      }
    }
    waiter.Wait();
  }
  stopBridge();
  if (!discarded_) lease_->Release();
  lease_.reset();
  return out;
}

}  // namespace parleyd::router
