#include "parleyd/host/channels.h"

#include "parleyd/host/feishu_bind.h"
#include "parleyd/host/signal_bind.h"
#include "parleyd/host/wechat_bind.h"
#include "parleyd/ilink/client.h"
#include "parleyd/transport/discord/discord.h"
#include "parleyd/transport/imessage/imessage.h"
#include "parleyd/transport/slack/slack.h"
#include "parleyd/transport/telegram/telegram.h"

namespace parleyd::host {

namespace {

using base::Error;

logx::Level levelFromWord(std::string_view w) {
  if (w == "debug") return logx::Level::kDebug;
  if (w == "warn") return logx::Level::kWarn;
  if (w == "error") return logx::Level::kError;
  return logx::Level::kInfo;
}

logx::Fields fieldsFromObject(const base::Json& obj) {
  logx::Fields out;
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back({it.key(), it.value()});
  return out;
}


// The log callback of the Telegram, Slack, Discord and iMessage transports, feeding
// the host log; empty (nothing logged) without one.
std::function<void(const std::string&, const std::string&, const base::Json&)> transportLog(
    std::shared_ptr<logx::Logger> log) {
  if (!log) return nullptr;
  return [log = std::move(log)](const std::string& level, const std::string& message, const base::Json& fields) {
    log->Log(levelFromWord(level), message, fieldsFromObject(fields));
  };
}

TransportResult buildTelegram(const buildSpec& spec) {
  const hostproto::TelegramConfig& c = *spec.Telegram;
  if (c.BotToken.empty()) return Error::New("telegram config missing botToken");
  telegram::Options opts;
  opts.BotToken = c.BotToken;
  opts.BaseURL = c.BaseURL;  // empty keeps the public Bot API
  opts.AllowedUserIDs = c.AllowedUserIDs;
  opts.AllowAll = c.AllowAll;
  opts.Pairing = pairingGate(spec);
  opts.InboxDir = spec.ConversationCwd;
  opts.Log.fn = transportLog(spec.Log);
  auto t = telegram::Transport::New(std::move(opts));
  if (!t.ok()) return t.error();
  return transport::TransportPtr(std::move(*t));
}

TransportResult buildSlack(const buildSpec& spec) {
  if (spec.Slack->BotToken.empty() || spec.Slack->AppToken.empty()) {
    return Error::New("slack config missing botToken/appToken");
  }
  const hostproto::SlackConfig& c = *spec.Slack;
  slack::Options opts;
  opts.BotToken = c.BotToken;
  opts.AppToken = c.AppToken;
  opts.AllowedUserIDs = c.AllowedUserIDs;
  opts.AllowedChannelIDs = c.AllowedChannelIDs;
  opts.AllowAll = c.AllowAll;
  opts.Pairing = pairingGate(spec);
  opts.APIBaseURL = c.APIBaseURL;  // empty keeps Slack's public Web API
  opts.InboxDir = spec.ConversationCwd;
  opts.Log.fn = transportLog(spec.Log);
  auto t = slack::Transport::New(std::move(opts));
  if (!t.ok()) return t.error();
  return transport::TransportPtr(std::move(*t));
}

TransportResult buildDiscord(const buildSpec& spec) {
  const hostproto::DiscordConfig& c = *spec.Discord;
  if (c.BotToken.empty()) return Error::New("discord config missing botToken");
  discord::Options opts;
  opts.BotToken = c.BotToken;
  opts.AllowedUserIDs = c.AllowedUserIDs;
  opts.AllowedGuildIDs = c.AllowedGuildIDs;
  opts.AllowAll = c.AllowAll;
  opts.Pairing = pairingGate(spec);
  opts.APIBaseURL = c.APIBaseURL;  // empty keeps Discord's public API
  opts.InboxDir = spec.ConversationCwd;
  opts.Log.fn = transportLog(spec.Log);
  auto t = discord::Transport::New(std::move(opts));
  if (!t.ok()) return t.error();
  return transport::TransportPtr(std::move(*t));
}

// The default poll interval; the database path defaults to the user's own
// Messages database.
TransportResult buildIMessage(const buildSpec& spec) {
  imessage::Options opts;
  opts.DBPath = spec.IMessage->DBPath;
  opts.AllowedHandles = spec.IMessage->AllowedHandles;
  opts.AllowAll = spec.IMessage->AllowAll;
  opts.AllowSms = spec.IMessage->AllowSms;
  opts.Pairing = pairingGate(spec);
  opts.InboxDir = spec.ConversationCwd;
  opts.Log.fn = transportLog(spec.Log);
  auto t = imessage::Transport::New(std::move(opts));
  if (!t.ok()) return t.error();
  return transport::TransportPtr(std::move(*t));
}

void shimPairs(const std::vector<base::Json>& keyvals, logx::Fields* out) {
  for (size_t i = 0; i + 1 < keyvals.size(); i += 2) {
    if (!keyvals[i].is_string()) continue;
    out->push_back({keyvals[i].get<std::string>(), keyvals[i + 1]});
  }
}

}  // namespace

bool buildSpec::hasChannel() const {
  return Feishu || Wechat || Telegram || Slack || Discord || Signal || Whatsapp || IMessage || !Invalid.empty();
}

namespace {

// Each channel object that did not decode is named in the log, selected or not.
void logInvalid(const buildSpec& spec) {
  if (!spec.Log) return;
  for (const auto& [word, why] : spec.Invalid) {
    spec.Log->Error("channel settings refused", {{"channel", word}, {"err", why}});
  }
}

Error invalidError(const std::string& word, const std::string& why) {
  return Error::New(word + " config: " + why);
}

}  // namespace

void resolveStatePaths(buildSpec* spec) {
  spec->WechatStatePath = spec->Wechat ? spec->Wechat->StatePath : "";
  spec->WhatsappStatePath = spec->Whatsapp ? spec->Whatsapp->StatePath : "";
}

buildSpec specFromInit(const hostproto::InitFrame& f, std::shared_ptr<logx::Logger> log) {
  buildSpec spec;
  static_cast<hostproto::Channels&>(spec) = f;
  spec.ConversationCwd = f.ConversationCwd;
  spec.Log = std::move(log);
  resolveStatePaths(&spec);
  logInvalid(spec);
  return spec;
}

buildSpec specFromConfigUpdate(const hostproto::ConfigUpdateFrame& f, std::string conversation_cwd,
                               std::shared_ptr<logx::Logger> log) {
  buildSpec spec;
  static_cast<hostproto::Channels&>(spec) = f;
  spec.ConversationCwd = std::move(conversation_cwd);
  spec.Log = std::move(log);
  resolveStatePaths(&spec);
  logInvalid(spec);
  return spec;
}

std::shared_ptr<pairing::Gate> pairingGate(const buildSpec& spec) {
  std::string path = spec.PairingPath;
  if (path.empty()) {
    auto d = pairing::DefaultPath();
    if (!d.ok()) {
      if (spec.Log) spec.Log->Error("pairing store unavailable; unlisted senders are refused", {{"err", d.error().message()}});
      return nullptr;
    }
    path = *d;
  }
  return std::make_shared<pairing::Gate>(pairing::SharedStore(path, spec.Log), spec.Log);
}

const Error& ErrNotBound() {
  static const Error err = Error::New("parleyd host: channel selected but not bound yet");
  return err;
}

const std::vector<channelEntry>& channelTable() {
  static const std::vector<channelEntry>* table = new std::vector<channelEntry>{
      {"wechat", [](const buildSpec& s) { return s.Wechat && s.Wechat->Enabled; }, buildWechatTransport},
      {"feishu", [](const buildSpec& s) { return s.Feishu != nullptr; }, buildFeishuTransport},
      {"telegram", [](const buildSpec& s) { return s.Telegram != nullptr; }, buildTelegram},
      {"slack", [](const buildSpec& s) { return s.Slack != nullptr; }, buildSlack},
      {"discord", [](const buildSpec& s) { return s.Discord != nullptr; }, buildDiscord},
      {"signal", [](const buildSpec& s) { return s.Signal != nullptr; }, buildSignalTransport},
      {"imessage", [](const buildSpec& s) { return s.IMessage && s.IMessage->Enabled; }, buildIMessage},
  };
  return *table;
}

TransportResult buildHostTransport(const buildSpec* spec) {
  if (spec == nullptr) return Error::New("build spec missing");
  for (const channelEntry& row : channelTable()) {
    if (!row.selected(*spec)) continue;
    // The selected channel's settings did not decode: that channel is in
    // error, with the reason.
    if (auto bad = spec->Invalid.find(row.channel); bad != spec->Invalid.end()) {
      return invalidError(row.channel, bad->second);
    }
    return row.build(*spec);
  }
  if (!spec->Invalid.empty()) return invalidError(spec->Invalid.begin()->first, spec->Invalid.begin()->second);
  return Error::New("build spec selects no transport");
}

void requestRebuild(RebuildQueue& q) { q.TryPut(rebuildRequest{}); }

std::string bindCoordinatorKind(const buildSpec& spec) {
  if (spec.Wechat && spec.Wechat->Enabled) return "wechat";
  if (spec.Feishu) return "feishu";
  if (spec.Signal && spec.Signal->Endpoint.empty()) return "signal";
  return "";
}

coordinatorChoice newBindCoordinator(const buildSpec& spec, std::shared_ptr<hostproto::Writer> writer,
                                     std::shared_ptr<logx::Logger> log, std::shared_ptr<RebuildQueue> rebuild) {
  const std::string kind = bindCoordinatorKind(spec);
  if (kind == "wechat") {
    return coordinatorChoice{std::make_shared<wechatBindCoordinator>(spec.WechatStatePath, spec.Wechat->APIBaseURL,
                                                                     std::move(writer), std::move(log),
                                                                     std::move(rebuild)),
                             kind};
  }
  if (kind == "signal") {
    return coordinatorChoice{
        std::make_shared<signalBindCoordinator>(spec.Signal, std::move(writer), std::move(log), std::move(rebuild)),
        kind};
  }
  if (kind == "feishu") {
    return coordinatorChoice{
        std::make_shared<feishuBindCoordinator>(spec.Feishu, std::move(writer), std::move(log), std::move(rebuild)),
        kind};
  }
  // Channels without a binding flow have no coordinator.
  return coordinatorChoice{nullptr, kind};
}

bool isWechatSessionTimeout(const Error& err) { return ilink::IsBotSessionTimeout(err); }

void ilinkLogShim::emit(logx::Level level, std::string_view msg, const std::vector<base::Json>& keyvals) const {
  if (!log_) return;
  logx::Fields fields;
  shimPairs(keyvals, &fields);
  log_->Log(level, msg, fields);
}

void ilinkLogShim::Debug(std::string_view msg, const std::vector<base::Json>& keyvals) const {
  emit(logx::Level::kDebug, msg, keyvals);
}
void ilinkLogShim::Info(std::string_view msg, const std::vector<base::Json>& keyvals) const {
  emit(logx::Level::kInfo, msg, keyvals);
}
void ilinkLogShim::Warn(std::string_view msg, const std::vector<base::Json>& keyvals) const {
  emit(logx::Level::kWarn, msg, keyvals);
}

}  // namespace parleyd::host
