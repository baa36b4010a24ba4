// AgentProcess is a coding-agent subprocess as both agent clients run it: the
// child spawned in a process group of its own with piped standard streams, a
// writer for its standard input, the tail of its standard error (kept in
// memory, the last 2048 bytes shown in failures), a reader thread the owner
// supplies for its standard output, and a waiter thread that drains standard
// error, gives the reader a grace period after the exit, and then records the
// exit. It also shapes the failures of the process's life (spawn, handshake,
// close) with the owner's message prefix ("hostclient/local: ").
//
// Thread safety: every method may be called from any thread once Start has
// returned; Start is called once, before anything else but Spawn. The owner's
// read and exit functions run on the two threads of their own, which Stop (and
// the destructor) joins; an owner whose functions touch its own members calls
// Stop first thing in its destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/callbacks.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/queue.h"
#include "base/waiter.h"
#include "parleyd/hostclient/hostclient.h"
#include "parleyd/hostclient/local/stdin_writer.h"

namespace parleyd::hostclient {

// The options every agent client has.
struct AgentProcessOptions {
  std::string Bin;
  std::chrono::nanoseconds HandshakeTimeout{0};  // 30 s when zero
  std::chrono::nanoseconds CloseTimeout{0};      // 5 s when zero
  std::map<std::string, std::string> ExtraEnv;
  // Inherited variables the agent must not see (the gateway's own secrets);
  // ExtraEnv still sets a name listed here.
  std::vector<std::string> DropEnv;
};

// Sets the zero timeouts to their defaults.
void ApplyTimeoutDefaults(AgentProcessOptions* opts);

class AgentProcess {
 public:
  // The end of a close: the exit status (when there was one) and whether the
  // process had to be killed.
  struct Ending {
    std::optional<base::ExitStatus> status;
    bool killed = false;
  };

  // prefix starts every failure message; with kill_group a kill goes to the
  // child's whole process group, else to the child alone.
  AgentProcess(std::string prefix, bool kill_group);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts opts.Bin with args in cwd (process_spawn_failed on failure, also
  // when ctx has ended).
  static base::Result<std::unique_ptr<base::Process>> Spawn(const base::Ctx& ctx, const std::string& prefix,
                                                            const AgentProcessOptions& opts,
                                                            std::vector<std::string> args, const std::string& cwd);
  static base::Error SpawnFailure(const std::string& prefix, const std::string& bin, const base::Error& cause);

  // Takes the started process; runs read(read_ctx) on the reader thread and
  // the waiter. read_ctx ends when the reader overstays its grace after the
  // exit, or at Stop. on_exit runs on the waiter once the exit is recorded
  // (Exited() true, the OnExitRecorded callbacks run).
  void Start(std::unique_ptr<base::Process> proc, std::function<void(const base::Ctx& read_ctx)> read,
             std::function<void()> on_exit);

  // Kills the process if it still runs and joins both threads. Idempotent.
  void Stop();

  base::Process* process() const { return proc_.get(); }
  local::StdinWriter& Stdin() { return *stdin_; }
  // Ends at Stop.
  const base::Ctx& AbandonCtx() const { return abandonCtx_; }

  // True once the waiter has recorded the exit (after the reader's grace).
  bool Exited();
  // fn runs (on the waiter) when the exit is recorded.
  [[nodiscard]] base::Subscription OnExitRecorded(std::function<void()> fn);
  // "..." and the last 2048 bytes of standard error, or all of it.
  std::string StderrTail();

  // After a write into the agent's closed input: when the process ends within
  // the failed-handshake grace, waits for its exit to be recorded.
  void SettleAfterBrokenPipe();
  // After a failed handshake: end of input, a grace period, then a kill (at
  // once with kill_now).
  void AbandonAfterFailedHandshake(bool kill_now);
  // Waits for the exit until deadline, then kills and reaps the process.
  Ending WaitOrKill(base::Clock::time_point deadline);
  // The rest of a close once the agent's input is closed: WaitOrKill, then
  // mark_closed (the owner refuses new requests), then CloseResult.
  base::Error FinishClose(base::Clock::time_point deadline, std::chrono::nanoseconds close_timeout,
                          const std::function<void()>& mark_closed);

  // Waits for the first of: an item in slot, the recorded exit, the end of
  // ctx. Nothing when the wait ended without an item; *exited then tells
  // whether the exit ended it.
  template <class Item>
  std::optional<Item> AwaitSlot(const base::Ctx& ctx, base::BoundedQueue<Item>& slot, bool* exited) {
    base::Waiter waiter;
    base::Subscription onCancel = ctx->OnCancel(waiter.Waker());
    base::Subscription onSlot = slot.Subscribe(waiter.Waker());
    base::Subscription onExit = OnExitRecorded(waiter.Waker());
    for (;;) {
      std::optional<Item> item = slot.TryTake();
      if (item) return item;
      *exited = Exited();
      if (*exited || ctx->Done()) return std::nullopt;
      waiter.Wait();
    }
  }

  // The failures, with the prefix.
  base::Error HandshakeFailure(const base::Error& cause, bool timed_out, std::chrono::nanoseconds timeout);
  base::Error ExitedBeforeResponse(const FailurePhase& phase, const std::string& what);
  // Nothing for a clean exit; after a non-zero exit it first lets the waiter
  // take in the last of standard error.
  base::Error CloseResult(const Ending& end, std::chrono::nanoseconds close_timeout);

 private:
  void kill();
  void waitRecorded(std::chrono::nanoseconds limit);
  bool drainStderr(int fd, int max_reads);
  void waitLoop();

  const std::string prefix_;
  const bool killGroup_;

  std::unique_ptr<base::Process> proc_;
  std::unique_ptr<local::StdinWriter> stdin_;
  std::function<void()> onExit_;

  std::mutex stderrMu_;
  std::string stderrBuf_;
  size_t stderrTotal_ = 0;

  std::mutex exitMu_;
  bool exited_ = false;
  std::shared_ptr<base::CallbackList> exitCallbacks_;

  base::Ctx abandonCtx_;
  base::CancelFunc abandon_;
  base::Ctx readCtx_;
  base::CancelFunc stopRead_;
  base::WakeFd exitWake_;
  base::WakeFd readerDoneWake_;
  base::WakeFd abandonWake_;
  std::atomic<bool> readerDone_{false};
  base::Subscription exitSub_;

  std::thread reader_;
  std::thread waiter_;
};

// Starts session s on proc and runs its handshake within timeout and ctx
// (the opener's context bounds the handshake only: the process outlives it).
// A session whose handshake fails is abandoned (at once when ctx has ended).
// Session has start(proc), handshake(ctx) and abandonAfterFailedHandshake(bool).
template <class Session>
base::Result<HostSessionPtr> StartAgentSession(const base::Ctx& ctx, std::shared_ptr<Session> s,
                                               std::unique_ptr<base::Process> proc,
                                               std::chrono::nanoseconds timeout) {
  s->start(std::move(proc));
  auto [hctx, cancel] = base::WithTimeout(ctx, timeout);
  base::Error err = s->handshake(hctx);
  cancel();
  if (err) {
    s->abandonAfterFailedHandshake(ctx->Done());
    return err;
  }
  return HostSessionPtr(std::move(s));
}

}  // namespace parleyd::hostclient
