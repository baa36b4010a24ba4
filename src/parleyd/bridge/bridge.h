// Bridge turns the event stream of one agent turn into chat output for one
// chat, according to the transport's capabilities:
//  - streaming mode: answer text grows in one message edited in place (at most
//    one edit per 800 ms per message) or, without edits, is sent in chunks cut
//    at line feeds; thinking, tool calls and errors become messages of their
//    own; texts longer than MaxMessageLength are split at UTF-8 character
//    boundaries;
//  - deferred mode (DeferUntilTurnEnd): only typing indicators every 5 s
//    while the agent works, then one digest with the final answer, the tool
//    count and the elapsed time.
// In both modes it answers the agent's "host_request" events (the
// "send_attachment" method), reports session file changes, and, where the
// transport is a Reactor, marks the user's message 👀 while working and ✅ or
// ❌ at the end. Where the platform has buttons and edits, the streamed answer
// carries a stop button (SetStopButton) while it grows; its final edit removes
// it. When ctx ends mid-answer the message keeps what it shows, loses the
// button, and the reaction becomes ❌.
// A "request_permission" host request (an agent asking before a tool call)
// becomes a chat message listing the options, with one button per option where
// the platform has buttons; OfferReply (from the conversation's worker) takes
// a press or the option's number as the answer. The end of the turn (a stop)
// or kPermissionTimeout without an answer answers "cancelled".
//
// Thread safety: a Bridge serves exactly one turn. Setters must be called
// before Run; Run is called once and runs every handler, the responder and the
// path-change handler on its own thread (plus a typing-heartbeat thread in
// deferred mode that only calls ShowTyping and is joined before Run returns).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/waiter.h"
#include "parleyd/hostclient/hostclient.h"
#include "parleyd/hostclient/messages.h"
#include "parleyd/transport/transport.h"

namespace parleyd::bridge {

// Writes an answer command to the agent (the router passes SendNoReply).
using HostResponder = std::function<base::Error(const base::Ctx&, hostclient::Command)>;
// Called with the new session file when the agent reports one.
using PathChangeHandler = std::function<void(const std::string&)>;

inline constexpr auto kEditInterval = std::chrono::milliseconds(800);
inline constexpr auto kTypingInterval = std::chrono::seconds(5);
inline constexpr auto kFinalReactionTimeout = std::chrono::seconds(5);
inline constexpr size_t kRawErrorLimit = 240;
inline constexpr auto kPermissionTimeout = std::chrono::minutes(10);

inline constexpr const char* kReactionWorking = "👀";
inline constexpr const char* kReactionDone = "✅";
inline constexpr const char* kReactionFailed = "❌";

class Bridge {
 public:
  // Reads the capabilities once; clock defaults to base::RealTime().
  Bridge(transport::TransportPtr tr, std::string chat_id, std::shared_ptr<base::TimeSource> clock = nullptr);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge();

  void SetInboundRef(std::string message_id) { inboundRef_ = std::move(message_id); }
  // The status reaction the inbound message carries already (set while the
  // turn waited for an agent); the bridge replaces it instead of adding it.
  void SetStatusReactionShown(std::string emoji) { statusReaction_ = std::move(emoji); }
  void SetHostResponder(HostResponder r) { responder_ = std::move(r); }
  void SetPathChangeHandler(PathChangeHandler h) { pathChange_ = std::move(h); }
  // The button the streamed answer carries until its final edit; ignored
  // unless the transport supports both buttons and message edits.
  void SetStopButton(transport::Button b);
  // Identifies this turn in its permission buttons ("/permit <token>.<id> <n>").
  void SetPermissionToken(std::string token) { permToken_ = std::move(token); }
  void SetPermissionTimeout(std::chrono::milliseconds d) { permTimeout_ = d; }

  // Offers a chat message of the conversation while the turn runs: true when
  // it answers the pending permission request (its option number, or a press
  // of one of its buttons). Safe to call from any thread.
  bool OfferReply(const std::string& text);

  // Consumes events until "agent_end" (returns the first transport error of
  // the turn, or success), the end of the queue (a "process_exited" /
  // "restart_session" failure) or the end of ctx (ctx's error).
  base::Error Run(const base::Ctx& ctx, const std::shared_ptr<hostclient::EventQueue>& events);

  // True once Run has taken the turn's "agent_end" (it is then only flushing
  // and about to return). Safe to call from any thread.
  bool AgentEnded() const { return agentEnded_.load(); }

 private:
  struct deferredState;
  struct pendingPermission {
    std::string reqID;
    std::vector<hostclient::PermissionChoice> options;
    std::string token;
    std::string messageID;
    std::string text;
    base::Clock::time_point deadline;
    std::optional<int> answer;  // index into options
  };

  // The next event; while a permission request is pending it also answers it
  // when the user does or its time runs out.
  base::Result<hostclient::AgentEvent> nextEvent(const base::Ctx& ctx,
                                                 const std::shared_ptr<hostclient::EventQueue>& events);
  void askPermission(const base::Ctx& ctx, const hostclient::HostRequest& req);
  // Answers the pending request: the option at index, or cancelled (-1).
  void resolvePermission(const base::Ctx& ctx, int index, bool timed_out);

  transport::OutboundMessage outbound(std::string text, bool streaming, bool anchored);
  base::Result<std::string> send(const base::Ctx& ctx, std::string text, bool streaming);
  base::Error sendPieces(const base::Ctx& ctx, const std::string& text);
  size_t cutPoint(const std::string& s) const;
  void setStatusReaction(const base::Ctx& ctx, const std::string& emoji);

  base::Error streamLoop(const base::Ctx& ctx, const std::shared_ptr<hostclient::EventQueue>& events);
  base::Error handleStream(const base::Ctx& ctx, const hostclient::DecodedEvent& ev);
  base::Error appendText(const base::Ctx& ctx, const std::string& delta);
  base::Error appendThinking(const base::Ctx& ctx, const std::string& delta);
  // final: the last edit of the message (no stop button).
  base::Error tryEdit(const base::Ctx& ctx, bool forced, bool final);
  base::Error commit(const base::Ctx& ctx, const std::string& text, bool final);
  // After ctx ended mid-answer: the message keeps its text, without the button.
  void dropStopButton();
  base::Error cutChunks(const base::Ctx& ctx);
  base::Error flushAll(const base::Ctx& ctx);
  base::Error flushThinking(const base::Ctx& ctx);
  base::Error flushText(const base::Ctx& ctx);
  base::Error flushPendingErrors(const base::Ctx& ctx);
  base::Error sendToolSummary(const base::Ctx& ctx, const std::string& tool_name);
  void noteOutput();

  base::Error deferredLoop(const base::Ctx& ctx, const std::shared_ptr<hostclient::EventQueue>& events);
  void handleDeferred(const base::Ctx& ctx, const hostclient::DecodedEvent& ev);
  base::Error sendDigest(const base::Ctx& ctx, bool forced);

  void answerHostRequest(const base::Ctx& ctx, const hostclient::HostRequest& req);
  void handlePathChange(const std::string& to);

  transport::TransportPtr tr_;
  std::string chatID_;
  transport::Capabilities caps_;
  std::shared_ptr<base::TimeSource> clock_;
  HostResponder responder_;
  PathChangeHandler pathChange_;
  std::string inboundRef_;
  transport::Reactor* reactor_ = nullptr;
  std::string statusReaction_;
  bool replyAnchored_ = false;
  std::string buf_;
  std::string thinkingBuf_;
  std::string editMessageID_;
  std::string shownText_;  // what editMessageID_ shows now
  std::optional<transport::Button> stopButton_;
  bool buttonShown_ = false;  // editMessageID_ carries stopButton_
  std::optional<base::Clock::time_point> lastEdit_;
  std::vector<std::string> pendingErrors_;
  bool anyOutputSent_ = false;
  std::unique_ptr<deferredState> deferred_;
  std::atomic<bool> agentEnded_{false};

  std::string permToken_;
  std::chrono::milliseconds permTimeout_ = kPermissionTimeout;
  std::mutex permMu_;
  std::optional<pendingPermission> perm_;  // guarded by permMu_
  base::Waiter permWaiter_;
};

std::unique_ptr<Bridge> New(transport::TransportPtr tr, std::string chat_id,
                            std::shared_ptr<base::TimeSource> clock = nullptr);

// The failure of a turn whose event stream ended before "agent_end".
base::Error eventStreamClosedFailure(const base::Error& cause);

}  // namespace parleyd::bridge
