// Host-mode channel builders and the bind-coordinator contract.
//
// The build spec collects the channel objects the desktop app sent in `init`
// or `config_update`; the channel table turns the first configured channel
// into a running transport. A channel that is selected but still needs a
// binding (QR code, device link, app registration) yields ErrNotBound(), and
// the host runtime waits with a placeholder. The bind coordinator of the
// spec's bind channel carries out that binding on request and asks the
// runtime, through the one-place rebuild queue, to rebuild afterwards.
//
// Thread safety: builders and specFrom* run on the runtime's main thread.
// The channel objects are shared (shared_ptr) between the spec, the builders
// and a coordinator; coordinators that write to them do so under their own
// lock. Coordinator operations are thread-safe; ilinkLogShim is thread-safe
// when its logger is.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/queue.h"
#include "parleyd/hostproto/hostproto.h"
#include "parleyd/logx/logx.h"
#include "parleyd/pairing/gate.h"
#include "parleyd/transport/transport.h"

namespace parleyd::host {

// What the channel builders and coordinators are given. Copies share the
// channel objects.
struct buildSpec : hostproto::Channels {
  std::string WechatStatePath;    // "statePath" of the WeChat object
  std::string WhatsappStatePath;  // "statePath" of the WhatsApp object
  std::shared_ptr<logx::Logger> Log;  // log frames to the desktop app; may be null
  std::string ConversationCwd;    // every transport's inbox directory
  std::string PairingPath;        // the pairing store; empty: $HOME/.orlix/parleyd/pairing.json

  // True when any of the eight channel objects is present.
  bool hasChannel() const;
};

// Fills the state paths from the WeChat and WhatsApp objects.
void resolveStatePaths(buildSpec* spec);
buildSpec specFromInit(const hostproto::InitFrame& f, std::shared_ptr<logx::Logger> log);
buildSpec specFromConfigUpdate(const hostproto::ConfigUpdateFrame& f, std::string conversation_cwd,
                               std::shared_ptr<logx::Logger> log);

// The sender check of the transports a build spec makes: a gate over the pairing store
// (shared by every build of this process), logging through the build spec's log.
// Without a usable store path it is null, so unlisted senders are refused.
std::shared_ptr<pairing::Gate> pairingGate(const buildSpec& spec);

// "parleyd host: channel selected but not bound yet". Builders return this
// value itself (never wrapped); the runtime compares by identity.
const base::Error& ErrNotBound();

using TransportResult = base::Result<transport::TransportPtr>;
// A transport builder; a null spec is "build spec missing".
using TransportBuilder = std::function<TransportResult(const buildSpec* spec)>;

struct channelEntry {
  std::string channel;
  std::function<bool(const buildSpec&)> selected;
  std::function<TransportResult(const buildSpec&)> build;
};

// The ordered channel table: wechat, feishu, telegram, slack, discord,
// signal, imessage.
const std::vector<channelEntry>& channelTable();

// The builder the runtime uses: the first selected row's result; "build spec
// missing" without a spec, "build spec selects no transport" when no row is
// selected.
TransportResult buildHostTransport(const buildSpec* spec);

// ---- bind coordinators -----------------------------------------------------

// A request to rebuild the transport; the queue has one place and a
// coordinator never waits to put one.
struct rebuildRequest {};
using RebuildQueue = base::BoundedQueue<rebuildRequest>;

// Puts one request unless one is already pending; never blocks.
void requestRebuild(RebuildQueue& q);

// Carries out one channel's binding for the runtime. Start returns at once and
// runs the binding on a task of the coordinator's own (on a context derived
// from the given one); a Start while a binding runs is ignored. The binding
// writes the channel's QR, bind-status and bound events itself and, on
// success, calls requestRebuild. Destroying a coordinator cancels a running
// binding and joins its task.
class bindCoordinator {
 public:
  virtual ~bindCoordinator() = default;
  // Takes the channel's configuration from a new spec (under its lock).
  virtual void Adopt(const buildSpec& spec) = 0;
  // Cancels a running binding; harmless when none runs.
  virtual void Cancel() = 0;
  // Cancels a running binding, removes the stored binding and writes the
  // channel's unbound event with the reason.
  virtual base::Error LogoutAndClear(const std::string& reason) = 0;
  virtual void Start(const base::Ctx& ctx) = 0;
};

// Optional on a coordinator (found with dynamic_cast): work that must follow
// the rebuild a binding caused. Decides itself whether anything is pending.
class postBindSyncer {
 public:
  virtual ~postBindSyncer() = default;
  virtual void SyncAfterBind(const base::Ctx& ctx) = 0;
};

// The bind channel of a spec: "wechat" (present and enabled), else "feishu"
// (present), else "signal" (present with an empty endpoint), else "".
std::string bindCoordinatorKind(const buildSpec& spec);

struct coordinatorChoice {
  std::shared_ptr<bindCoordinator> coordinator;  // null: none active
  std::string channel;                           // the bind channel word ("" for none)
};

using CoordinatorFactory = std::function<coordinatorChoice(const buildSpec& spec, std::shared_ptr<hostproto::Writer>,
                                                           std::shared_ptr<logx::Logger>, std::shared_ptr<RebuildQueue>)>;

// The coordinator of the spec's bind channel. Channels whose coordinators
// are not part of this build get none (with their channel word).
coordinatorChoice newBindCoordinator(const buildSpec& spec, std::shared_ptr<hostproto::Writer> writer,
                                     std::shared_ptr<logx::Logger> log, std::shared_ptr<RebuildQueue> rebuild);

// True for the iLink client's bot-session-timeout error (the WeChat session
// expired and the account must be bound again).
bool isWechatSessionTimeout(const base::Error& err);

// A logger for the iLink client that forwards to the host log: alternating
// keys and values become fields (a pair whose key is not a string, and a final
// key without a value, are skipped).
class ilinkLogShim {
 public:
  explicit ilinkLogShim(std::shared_ptr<logx::Logger> log) : log_(std::move(log)) {}
  void Debug(std::string_view msg, const std::vector<base::Json>& keyvals = {}) const;
  void Info(std::string_view msg, const std::vector<base::Json>& keyvals = {}) const;
  void Warn(std::string_view msg, const std::vector<base::Json>& keyvals = {}) const;

 private:
  void emit(logx::Level level, std::string_view msg, const std::vector<base::Json>& keyvals) const;
  std::shared_ptr<logx::Logger> log_;
};

}  // namespace parleyd::host
