// Package hostproto is the newline-delimited JSON protocol between the desktop
// app and `parleyd host`: inbound frames (init, configuration updates, bind and
// logout requests, shutdown) decoded into typed records, outbound events
// (ready, status, log, state patches, binding progress) encoded one line each.
//
// Channel objects are held by shared_ptr: the build spec, the transport
// builders and the bind coordinators of the host runtime share one object per
// channel (a coordinator may fill in credentials after a binding).
//
// Thread safety: the records are plain values. DecodeInbound and EncodeFrame
// are pure. Writer::WriteFrame may be called from any thread; Reader::Run is
// one task, and its queues are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/queue.h"
#include "base/text.h"

namespace parleyd::hostproto {

// ---- channel objects --------------------------------------------------------

struct FeishuConfig {
  std::string AppID;              // "appId"
  std::string AppSecret;          // "appSecret"
  std::string VerificationToken;  // "verificationToken" (accepted, unused)
  std::string EncryptKey;         // "encryptKey" (accepted, unused)
  std::string BaseURL;            // "baseUrl"
  std::string AccountsDomain;     // "accountsDomain"
  bool AllowAll = false;                    // "allowAll": admit every sender without pairing
  std::string OwnerOpenID;                  // "ownerOpenId": the registering user, admitted without pairing
};

struct WechatConfig {
  bool Enabled = false;   // "enabled"
  std::string StatePath;  // "statePath"
  std::string APIBaseURL; // "apiBaseUrl": iLink API base of binding; empty = public default
  std::string CDNBaseURL; // "cdnBaseUrl": CDN base of media URLs; empty = public default
  bool AllowAll = false;                    // "allowAll": admit every sender without pairing
};

struct TelegramConfig {
  std::string BotToken;                 // "botToken"
  std::vector<int64_t> AllowedUserIDs;  // "allowedUserIds"
  std::string BaseURL;                  // "baseUrl": Bot API base URL; empty = public default
  bool AllowAll = false;                    // "allowAll": admit every sender without pairing
};

struct SlackConfig {
  std::string BotToken;                       // "botToken"
  std::string AppToken;                       // "appToken"
  std::vector<std::string> AllowedUserIDs;    // "allowedUserIds"
  std::vector<std::string> AllowedChannelIDs; // "allowedChannelIds"
  std::string APIBaseURL;                     // "apiBaseUrl": Web API base URL; empty = public default
  bool AllowAll = false;                    // "allowAll": admit every sender without pairing
};

struct DiscordConfig {
  std::string BotToken;                     // "botToken"
  std::vector<std::string> AllowedUserIDs;  // "allowedUserIds"
  std::vector<std::string> AllowedGuildIDs; // "allowedGuildIds"
  std::string APIBaseURL;                   // "apiBaseUrl": REST base URL; empty = public default
  bool AllowAll = false;                    // "allowAll": admit every sender without pairing
};

struct SignalConfig {
  std::string Endpoint;                     // "endpoint"
  std::string Account;                      // "account"
  std::string CLIPath;                      // "cliPath"
  std::string ConfigDir;                    // "configDir"
  bool OwnsConfigDir = false;               // "ownsConfigDir"
  std::vector<std::string> AllowedNumbers;  // "allowedNumbers"
  std::string AttachmentsDir;               // "attachmentsDir"
  bool AllowAll = false;                    // "allowAll": admit every sender without pairing
};

struct WhatsappConfig {
  bool Enabled = false;                     // "enabled"
  std::string StatePath;                    // "statePath"
  std::vector<std::string> AllowedNumbers;  // "allowedNumbers"
};

struct IMessageConfig {
  bool Enabled = false;                     // "enabled"
  std::string DBPath;                       // "dbPath"
  std::vector<std::string> AllowedHandles;  // "allowedHandles"
  bool AllowAll = false;                    // "allowAll": admit every sender without pairing
  bool AllowSms = false;                    // "allowSms": also take rows of the SMS service
};

// The eight optional channel objects of init and config_update (null = absent).
struct Channels {
  std::shared_ptr<FeishuConfig> Feishu;
  std::shared_ptr<WechatConfig> Wechat;
  std::shared_ptr<TelegramConfig> Telegram;
  std::shared_ptr<SlackConfig> Slack;
  std::shared_ptr<DiscordConfig> Discord;
  std::shared_ptr<SignalConfig> Signal;
  std::shared_ptr<WhatsappConfig> Whatsapp;
  std::shared_ptr<IMessageConfig> IMessage;
  // Channel objects whose members did not decode (a member of the wrong
  // type, or a channel member that is not an object), by channel word
  // ("wechat", ...) with the reason. Such an object never fails the whole
  // frame: it is kept as far as it decoded, and the channel alone is in
  // error. Unknown members are ignored.
  std::map<std::string, std::string> Invalid;
};

struct CodingAgentSpec {
  std::string Bin;                      // "bin"
  std::vector<std::string> PrefixArgs;  // "prefixArgs"
  bool RunAsNode = false;               // "runAsNode"
  std::string PackageDir;               // "packageDir"
  std::string ServerURL;                // "serverUrl"
  std::string Protocol;                 // "protocol": "rpc" (default) or "acp"
};

struct SessionStateEntry {
  std::string UserID;       // "userId"
  std::string ChatID;       // "chatId"
  std::string SessionPath;  // "sessionPath"
  base::SysTime UpdatedAt = base::ZeroTime();  // "updatedAt"; zero = unknown
};

// ---- inbound frames ---------------------------------------------------------

struct InitFrame : Channels {
  std::string ConversationCwd;               // "conversationCwd"
  std::vector<SessionStateEntry> State;      // "state"
  std::string LogLevel;                      // "logLevel" (accepted, unused)
  std::optional<CodingAgentSpec> CodingAgent;  // "codingAgent"
};
struct ConfigUpdateFrame : Channels {};
struct ShutdownFrame {};
struct FeishuBindStartFrame {};
struct FeishuLogoutFrame {};
struct WechatBindStartFrame {};
struct WechatLogoutFrame {};
struct SignalBindStartFrame {};
struct SignalLogoutFrame {};
struct WhatsappBindStartFrame {};
struct WhatsappLogoutFrame {};

using InboundFrame =
    std::variant<InitFrame, ConfigUpdateFrame, ShutdownFrame, FeishuBindStartFrame, FeishuLogoutFrame,
                 WechatBindStartFrame, WechatLogoutFrame, SignalBindStartFrame, SignalLogoutFrame,
                 WhatsappBindStartFrame, WhatsappLogoutFrame>;

// The frame's "type" word, e.g. "feishu_logout".
std::string_view FrameTypeWord(const InboundFrame& f);
// The frame's record type name as diagnostics print it, e.g.
// "*hostproto.ShutdownFrame".
std::string FrameRecordName(const InboundFrame& f);

// Decodes one line into its record. Errors: "hostproto: parse envelope: %w",
// "hostproto: missing type field", "hostproto: parse <type>: %w",
// "hostproto: unknown inbound type %q".
base::Result<InboundFrame> DecodeInbound(std::string_view line);

// ---- outbound events --------------------------------------------------------

struct ReadyEvent {
  std::string Version;
  std::string Transport;
};
struct StatusEvent {
  std::string Transport;  // the status word
  std::string LastError;  // omitted when empty
  base::SysTime Time;
};
struct LogEvent {
  std::string Level;
  std::string Msg;
  base::Json Fields;  // object; omitted when null or empty
  base::SysTime Time;
};
struct StatePatchEvent {
  std::string UserID;
  std::string ChatID;
  std::string SessionPath;  // always written
  base::SysTime UpdatedAt;
};
struct FeishuQREvent {
  std::string URL;
  int64_t ExpireIn = 0;  // omitted when 0
  int Attempt = 0;
};
struct FeishuBindStatusEvent {
  std::string Status;
  std::string Error;
};
struct FeishuBoundEvent {
  std::string AppID;
  std::string AppSecret;
  std::string TenantBrand;
  std::string OpenID;
};
struct FeishuUnboundEvent {
  std::string Reason;
};
struct WechatQREvent {
  std::string URL;
  int Attempt = 0;
};
struct WechatBindStatusEvent {
  std::string Status;
  std::string Error;
};
struct WechatBoundEvent {
  std::string IlinkBotID;
  std::string IlinkUserID;
  std::string BaseURL;
};
struct WechatUnboundEvent {
  std::string Reason;
};
struct SignalQREvent {
  std::string URI;
  int Attempt = 0;
};
struct SignalBindStatusEvent {
  std::string Status;
  std::string Error;
};
struct SignalBoundEvent {
  std::string Account;
};
struct SignalUnboundEvent {
  std::string Reason;
};

using Event = std::variant<ReadyEvent, StatusEvent, LogEvent, StatePatchEvent, FeishuQREvent, FeishuBindStatusEvent,
                           FeishuBoundEvent, FeishuUnboundEvent, WechatQREvent, WechatBindStatusEvent, WechatBoundEvent,
                           WechatUnboundEvent, SignalQREvent, SignalBindStatusEvent, SignalBoundEvent,
                           SignalUnboundEvent>;

// The JSON text (members in documented order, HTML-safe escaping) and one
// line feed. Fails only for values JSON cannot carry (non-finite numbers in
// log fields).
base::Result<std::string> EncodeFrame(const Event& ev);

// ---- reader and writer ------------------------------------------------------

inline constexpr size_t kMaxLineBytes = 1 << 20;
inline constexpr size_t kInitialBufferBytes = 64 << 10;

using FrameQueue = base::BoundedQueue<InboundFrame>;
// Holds at most one error; read it with TryTake (or Subscribe and TryTake).
using ErrorQueue = base::BoundedQueue<base::Error>;

class Reader {
 public:
  // Reads fd (not owned). Frame queue of 8 places, error queue of 1.
  explicit Reader(int fd);
  static std::unique_ptr<Reader> NewReader(int fd) { return std::make_unique<Reader>(fd); }

  std::shared_ptr<FrameQueue> Frames() const { return frames_; }
  std::shared_ptr<ErrorQueue> Err() const { return errs_; }

  // Reads until the input ends, a line cannot be decoded or ctx ends; closes
  // the frame queue on every way out. Call once.
  void Run(const base::Ctx& ctx);

 private:
  base::LineReader lines_;
  std::shared_ptr<FrameQueue> frames_;
  std::shared_ptr<ErrorQueue> errs_;
};

class Writer {
 public:
  // Writes to fd (not owned).
  explicit Writer(int fd) : fd_(fd) {}
  static std::shared_ptr<Writer> NewWriter(int fd) { return std::make_shared<Writer>(fd); }

  // Encodes (failure: "hostproto: marshal: %w", nothing written) and writes
  // the whole line under the writer's lock.
  base::Error WriteFrame(const Event& ev);

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace parleyd::hostproto
