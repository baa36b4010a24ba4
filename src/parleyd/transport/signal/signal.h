// The Signal transport: Signal reached through signal-cli, implementing the
// Transport contract and Reactor. Requests are JSON-RPC calls (rpc.h).
//
// With an endpoint (a daemon the user runs) the calls go over HTTP and the
// messages arrive on its Server-Sent Events stream. In managed mode Start
// first runs a daemon of its own (daemon.h) on a private unix socket in
// manual receive mode: a connection of its own calls subscribeReceive and
// reads the "receive" notifications, and every reconnect subscribes again,
// so nothing is lost while the gateway starts or reconnects. Start ends with
// an error when that daemon exits.
//
// Either stream is reopened with back-off (1 s doubling to 30 s, back to 1 s
// after a stream that was open) for as long as Start runs, and also when no
// byte arrived for StreamIdleLimit (90 s; the socket is probed with
// "version" on the way, so only a dead daemon trips it).
//
// The owner: the gateway is a linked device of the account, so what the
// owner writes arrives as a sync transcript (syncMessage.sentMessage). One
// sent to the account itself (Note to Self) is the owner's prompt, in the
// chat whose ID is the account, answered into Note to Self; every other
// transcript (the owner writing to other people) is never a prompt.
//
// Chat IDs: the sender's number (or UUID) for direct chats, "group:" + the
// group ID for groups. Message IDs are the messages' timestamps. Each
// inbound message's author is remembered with its timestamp, for the
// targetAuthor of reactions (signal-cli fails without one).
//
// Thread safety: every operation except Start may be called from any thread,
// also while Start runs; the endpoint is read under a reader-writer lock
// (managed mode replaces it), request IDs come from an atomic counter.
// Start runs on the caller's thread and hands one event at a time to the
// handler. Stop may be called from any thread, any number of times.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "parleyd/httpx/httpx.h"
#include "parleyd/pairing/gate.h"
#include "parleyd/transport/signal/cli.h"
#include "parleyd/transport/signal/daemon.h"
#include "parleyd/transport/signal/events.h"
#include "parleyd/transport/transport.h"

namespace parleyd::signalcli {

// Largest attachment sent or taken from signal-cli's directory (50 MiB).
inline constexpr int64_t kMaxAttachmentBytes = 52428800;

struct Options {
  std::string Endpoint;  // externally run daemon; empty in managed mode
  std::string Account;   // required
  std::vector<std::string> AllowedNumbers;  // non-empty: only these senders (and the account itself)
  bool AllowAll = false;                    // empty list and allowAll: everybody
  std::shared_ptr<pairing::Gate> Pairing;   // null: unlisted senders are refused without a code
  std::string InboxDir;
  std::optional<ManagedOptions> Managed;  // present: run a daemon of our own
  std::string AttachmentsDir;             // managed default: defaultAttachmentsDir
  // Back-off of the event stream; zero takes 1 s and 30 s.
  std::chrono::milliseconds ReconnectInitial{0};
  std::chrono::milliseconds ReconnectMax{0};
  // Readiness wait of a managed daemon; zero takes 60 s.
  std::chrono::milliseconds ReadyTimeout{0};
  // A stream that delivers no byte for this long is reopened; zero: 90 s.
  std::chrono::milliseconds StreamIdleLimit{0};
};

// The most recent message IDs with a value each, oldest forgotten first.
class recentIDs {
 public:
  explicit recentIDs(size_t cap) : cap_(cap) {}
  void Put(const std::string& id, const std::string& value);
  // "" when unknown.
  std::string Get(const std::string& id) const;

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::deque<std::string> order_;
  std::map<std::string, std::string> values_;
};

class Transport final : public transport::Transport, public transport::Reactor {
 public:
  // Fails with "signal: Options.Endpoint is required", "signal:
  // Options.Endpoint must be empty in managed mode" or "signal:
  // Options.Account is required". No network I/O, no process.
  static base::Result<std::shared_ptr<Transport>> New(Options opts);
  ~Transport() override;

  transport::Capabilities Capabilities() const override;
  base::Error DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  base::Error EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const transport::OutboundMessage& msg) override;
  base::Error EndStream(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  std::string Name() const override { return "signal"; }
  base::Result<std::string> SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                           const transport::OutboundAttachment& att) override;
  base::Result<std::string> SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                        const transport::OutboundMessage& msg) override;
  base::Error ShowTyping(const base::Ctx& ctx, const std::string& chat_id) override;
  base::Error Start(const base::Ctx& ctx, transport::MessageHandler* handler) override;
  base::Error Stop() override;
  base::Error AddReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const std::string& emoji) override;
  base::Error RemoveReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                             const std::string& emoji) override;

  std::string baseURL() const;
  // The managed daemon's socket; "" with an endpoint (or before Start).
  std::string socketPath() const;
  const Options& options() const { return opts_; }

 private:
  explicit Transport(Options opts);
  void setBaseURL(std::string url);
  void setSocketPath(std::string path);
  base::Result<base::Json> call(const base::Ctx& ctx, const std::string& label, const std::string& method,
                                const base::OJson& params);
  base::Error react(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                    const std::string& emoji, bool remove);
  // Reads the event stream once; *connected tells whether it opened.
  base::Error consumeEvents(const base::Ctx& ctx, transport::MessageHandler* handler, bool* connected);
  base::Error consumeSocket(const base::Ctx& ctx, const std::string& path, transport::MessageHandler* handler,
                            bool* connected);
  base::Result<std::string> sendAndRemember(const base::Ctx& ctx, const std::string& label, const base::OJson& p);
  std::chrono::milliseconds idleLimit() const;
  void dispatchFrame(const base::Ctx& ctx, const std::string& data, transport::MessageHandler* handler);

  const Options opts_;
  const std::set<std::string> allowed_;
  httpx::Client rpc_http_;
  httpx::Client events_http_;
  std::atomic<int64_t> ids_{0};
  mutable std::shared_mutex url_mu_;
  std::string base_url_;
  std::string socket_path_;
  recentIDs authors_{4096};  // inbound message ID -> its author
  recentIDs sent_{1024};     // IDs of the messages this transport sent
  std::mutex mu_;
  bool stopped_ = false;
  base::CancelFunc cancel_;
  std::shared_ptr<Daemon> daemon_;
};

// ---- pure helpers (exposed for tests) ----

struct target {
  std::string recipient;  // direct chats
  std::string groupId;    // group chats
};
// "chatID required", "empty group id".
base::Result<target> resolveTarget(const std::string& chat_id);
std::string flattenOutbound(const transport::OutboundMessage& msg);
std::string renderButtonsFallback(const std::string& text, const std::vector<std::vector<transport::Button>>& rows);
// The inbound record of an envelope for account, without attachments;
// nullopt for envelopes that are dropped (receipt or typing parts, no data
// message, no sender, every sync part but a sent message to the account
// itself). *dm is set to the message's data part.
std::optional<transport::InboundMessage> normalizeEnvelope(const envelope& env, const std::string& account,
                                                           const dataMessage** dm = nullptr);
// A failed call's error; signal-cli's refusal of a request for an account it
// does not have becomes "signal <label>: signal-cli has no account <account>
// (link this device first, or fix the configured account): rpc error %d: %s"
// (the rpcError stays in the chain).
base::Error explainAccountError(const base::Error& err, const std::string& label, const std::string& account);
// An attachment as signal-cli's data URI: "data:<mime>;filename=<name>;base64,<data>"
// (";" and "," in the name, which would end it early, become "_").
std::string attachmentURI(const std::string& mime, const std::string& filename, std::string_view data);
// True for an attachment ID that names one entry inside the attachment
// directory: non-empty, no "/", no NUL, not "." or "..".
bool safeAttachmentID(std::string_view id);

}  // namespace parleyd::signalcli
