// Test doubles for the conversation core, usable by any parleyd test:
//  - RecordingTransport: a Transport that records every call (in order) and
//    can be told to fail chosen calls; ReactingTransport adds Reactor.
//  - FakeClock: the shared test clock (base::FakeTime).
//  - ScriptedClient / ScriptedSession: an in-process agent (HostClient and
//    HostSession) whose answers to commands are scripted by the test and which
//    emits agent events into its event queue.
//
// Thread safety: all classes are safe for concurrent use; the recorded call
// list is guarded by a lock and WaitFor blocks until a predicate holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "parleyd/hostclient/hostclient.h"
#include "parleyd/transport/transport.h"

namespace parleyd::fakes {

struct Call {
  std::string Op;  // send edit end delete typing attach react+ react- start stop
  std::string ChatID;
  std::string MessageID;  // returned (send, attach) or targeted (edit, end, react)
  std::string Text;       // text, emoji, or caption of an attachment
  std::string ReplyToID;
  bool Streaming = false;
  std::string Kind;  // attachment kind
  std::string Path;  // attachment path
  bool Failed = false;
  std::string Buttons;  // "[label=value|…]" per row (send, edit)

  // Compact form for table tests, e.g. `send m1 stream ^in1: hello`,
  // `edit m1 stream: hello world`, `end m1`, `attach image /p.png: cap`,
  // `react+ in1: 👀`, `typing`; buttons follow the text of a send or edit
  // (`edit m1 stream: hi [停止=/stop 1a]`). A failed call ends in " (failed)".
  std::string String() const;
};

class RecordingTransport : public transport::Transport {
 public:
  explicit RecordingTransport(transport::Capabilities caps = {}, std::string name = "mock");

  // Decides the outcome of each call (an error fails it); default: success.
  using Failer = std::function<base::Error(const Call&)>;
  void SetFailer(Failer f);
  void SetCapabilities(transport::Capabilities caps);

  std::vector<Call> Calls() const;
  // String() of every recorded call, optionally without typing calls.
  std::vector<std::string> Strings(bool with_typing = true) const;
  // Texts of the sent messages (op "send"), in order.
  std::vector<std::string> SentTexts() const;
  int Count(const std::string& op) const;
  // Waits until pred holds for the recorded calls; false on time-out.
  bool WaitFor(const std::function<bool(const std::vector<Call>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until at least n messages were sent.
  bool WaitForSends(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void Clear();

  transport::Capabilities Capabilities() const override;
  base::Error DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  base::Error EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const transport::OutboundMessage& msg) override;
  base::Error EndStream(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  std::string Name() const override { return name_; }
  base::Result<std::string> SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                           const transport::OutboundAttachment& att) override;
  base::Result<std::string> SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                        const transport::OutboundMessage& msg) override;
  base::Error ShowTyping(const base::Ctx& ctx, const std::string& chat_id) override;
  base::Error Start(const base::Ctx& ctx, transport::MessageHandler* handler) override;
  base::Error Stop() override;

 protected:
  // Records the call; returns the failer's verdict.
  base::Error record(Call c);
  std::string nextID();

 private:
  const std::string name_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  transport::Capabilities caps_;
  Failer failer_;
  std::vector<Call> calls_;
  int nextID_ = 0;
};

class ReactingTransport : public RecordingTransport, public transport::Reactor {
 public:
  using RecordingTransport::RecordingTransport;
  base::Error AddReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const std::string& emoji) override;
  base::Error RemoveReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                             const std::string& emoji) override;
};

// The bridge tests' name for the shared test clock.
using FakeClock = base::FakeTime;

// Polls pred every millisecond until it holds; false on time-out. For state
// that offers nothing to wait on.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// ---- agent events ----------------------------------------------------------

// An AgentEvent as the agent client delivers it for one output line.
hostclient::AgentEvent EventFromLine(const std::string& line);
// Lines of the common events.
std::string TextDelta(const std::string& delta);
std::string ThinkingDelta(const std::string& delta);
std::string MessageEnd(const std::string& stop_reason = "stop", const std::string& error_message = "");
std::string AssistantEnd(const std::string& text, const std::string& stop_reason = "stop",
                         const std::string& error_message = "");
std::string ToolStart(const std::string& tool_name);
std::string ToolEnd();
std::string AgentEnd();

// ---- scripted agent --------------------------------------------------------

class ScriptedSession;

// The test's answer to one command; the session may emit events meanwhile.
using CommandScript =
    std::function<base::Result<hostclient::Response>(ScriptedSession& s, const hostclient::Command& cmd)>;

class ScriptedSession : public hostclient::HostSession {
 public:
  ScriptedSession(std::string cwd, std::string session_path, CommandScript script,
                  std::function<void()> on_command = nullptr);

  base::Error Close() override;
  std::shared_ptr<hostclient::EventQueue> Events() override { return events_; }
  base::Result<hostclient::Response> Send(const base::Ctx& ctx, hostclient::Command cmd) override;
  base::Error SendNoReply(const base::Ctx& ctx, hostclient::Command cmd) override;
  std::string SessionPath() override { return sessionPath_; }

  // Puts an event line into the event queue (waits while it is full).
  void Emit(const std::string& line);
  // From a command script: emits the line once the script's response has
  // been ordered, as an agent writes events after its response line.
  void EmitAfterResponse(const std::string& line);
  // Ends the event stream as a crashed agent would; later commands fail with
  // "process_exited" / "restart_session".
  void Crash();
  std::vector<hostclient::Command> Commands() const;
  bool closed() const;
  const std::string& cwd() const { return cwd_; }

 private:
  uint64_t agentEnds() const;

  const std::string cwd_;
  const std::string sessionPath_;
  CommandScript script_;
  std::function<void()> onCommand_;
  std::shared_ptr<hostclient::EventQueue> events_;
  mutable std::mutex mu_;
  std::vector<hostclient::Command> commands_;
  bool closed_ = false;
  bool crashed_ = false;
  uint64_t agentEnds_ = 0;  // agent_end events emitted so far
  std::vector<std::string> afterResponse_;
};

// Success response to cmd, with optional data.
hostclient::Response OkResponse(const hostclient::Command& cmd, base::Json data = nullptr);

class ScriptedClient : public hostclient::HostClient {
 public:
  explicit ScriptedClient(CommandScript script);
  base::Result<hostclient::HostSessionPtr> OpenSession(const base::Ctx& ctx, const std::string& cwd,
                                                       const std::string& session_path) override;
  void SetScript(CommandScript script);
  // Sessions opened so far, oldest first.
  std::vector<std::shared_ptr<ScriptedSession>> Sessions() const;
  // Every command sent to any session, in order.
  std::vector<hostclient::Command> AllCommands() const;
  bool WaitForCommands(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void noteCommand();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  CommandScript script_;
  std::vector<std::shared_ptr<ScriptedSession>> sessions_;
  int opened_ = 0;
};

}  // namespace parleyd::fakes
