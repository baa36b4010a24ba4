// The standalone transport factory: turns the configuration's transport name
// into a Transport. Every transport gets paths.conversationCwd as the
// directory for inbound attachments.
#include "parleyd/cmd/standalone.h"
#include "parleyd/transport/discord/discord.h"
#include "parleyd/transport/feishu/feishu.h"
#include "parleyd/transport/imessage/imessage.h"
#include "parleyd/transport/mock/mock.h"
#include "parleyd/transport/signal/cli.h"
#include "parleyd/transport/signal/signal.h"
#include "parleyd/transport/slack/slack.h"
#include "parleyd/transport/telegram/telegram.h"
#include "parleyd/transport/wechat/wechat.h"

namespace parleyd::cmd {

namespace {

// Lets a transport's log lines reach the standalone logger.
std::function<void(const std::string&, const std::string&, const nlohmann::json&)> LogTo(
    const std::shared_ptr<logger::Logger>& log, const std::string& name) {
  std::shared_ptr<logger::Logger> named = log->Named(name);
  return [named](const std::string& level, const std::string& message, const nlohmann::json& fields) {
    logger::Fields out;
    if (fields.is_object()) {
      for (auto it = fields.begin(); it != fields.end(); ++it) out.push_back({it.key(), it.value()});
    }
    auto lv = logger::ParseLevel(level);
    named->LogAt(lv.ok() ? *lv : logger::Level::kInfo, message, out, __builtin_FILE(), __builtin_LINE());
  };
}

parleyd::telegram::LogFn TelegramLog(const std::shared_ptr<logger::Logger>& log) {
  return parleyd::telegram::LogFn{LogTo(log, "telegram")};
}

}  // namespace

// The Signal factory: an external daemon when transport.signal.endpoint is
// set, else a managed signal-cli serving the configured or first linked
// account.
std::shared_ptr<pairing::Gate> StandaloneGate(const config::Config& cfg, const std::shared_ptr<logger::Logger>& log) {
  std::shared_ptr<logx::Logger> named = log ? std::shared_ptr<logx::Logger>(log->Named("pairing")) : nullptr;
  return std::make_shared<pairing::Gate>(pairing::SharedStore(pairing::PathNextTo(cfg.Paths.State), named), named);
}

base::Result<transport::TransportPtr> buildSignalTransport(const config::Config& cfg,
                                                           std::shared_ptr<pairing::Gate> gate) {
  const config::SignalConfig sc = cfg.Transport.Signal.value_or(config::SignalConfig{});
  signalcli::Options opts;
  opts.Account = sc.Account;
  opts.AllowedNumbers = sc.AllowedNumbers;
  opts.AllowAll = sc.AllowAll;
  opts.Pairing = std::move(gate);
  opts.AttachmentsDir = sc.AttachmentsDir;
  opts.InboxDir = cfg.Paths.ConversationCwd;
  if (!sc.Endpoint.empty()) {
    if (sc.Account.empty()) {
      return base::Error::New(
          "signal transport with transport.signal.endpoint set also requires transport.signal.account (the E.164 "
          "number your daemon serves)");
    }
    opts.Endpoint = sc.Endpoint;
  } else {
    if (opts.Account.empty()) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
      auto accounts = signalcli::ListAccounts(ctx, sc.CliPath, sc.ConfigDir, sc.ProxyURL);
      cancel();
      if (!accounts.ok()) {
        if (accounts.error().Is(signalcli::errCLINotFound())) {
          return base::Error::WithCause(accounts.error().message() +
                                            " — install it first (brew install signal-cli), then link a device with "
                                            "`signal-cli link -n Orlix`",
                                        accounts.error());
        }
        return accounts.error();
      }
      if (accounts->empty()) {
        return base::Error::New(
            "signal: signal-cli has no linked account — run `signal-cli link -n Orlix` and scan the QR from Signal → "
            "Linked devices");
      }
      opts.Account = accounts->front();
    }
    opts.Managed = signalcli::ManagedOptions{{sc.CliPath, sc.ConfigDir, sc.ProxyURL}, nullptr};
  }
  auto tr = signalcli::Transport::New(std::move(opts));
  if (!tr.ok()) return tr.error();
  return transport::TransportPtr(*tr);
}

base::Result<transport::TransportPtr> BuildTransport(const config::Config& cfg, const config::Credentials& creds,
                                                     const std::shared_ptr<logger::Logger>& log, int in_fd,
                                                     int out_fd) {
  const std::string& name = cfg.Transport.Name;
  if (name == "mock") {
    return transport::TransportPtr(std::make_shared<transport::mock::Transport>(in_fd, out_fd));
  }
  if (name == "telegram") {
    if (creds.Telegram.BotToken.empty()) {
      return base::Error::New("telegram transport requires a bot token in credentials");
    }
    parleyd::telegram::Options opts;
    opts.BotToken = creds.Telegram.BotToken;
    if (cfg.Transport.Telegram) {
      opts.AllowedUserIDs = cfg.Transport.Telegram->AllowedUserIDs;
      opts.BaseURL = cfg.Transport.Telegram->BaseURL;  // empty: the public Bot API
      opts.AllowAll = cfg.Transport.Telegram->AllowAll;
    }
    opts.Pairing = StandaloneGate(cfg, log);
    opts.InboxDir = cfg.Paths.ConversationCwd;
    opts.Log = TelegramLog(log);
    auto tr = parleyd::telegram::Transport::New(std::move(opts));
    if (!tr.ok()) return tr.error();
    return transport::TransportPtr(*tr);
  }
  if (name == "slack") {
    if (creds.Slack.BotToken.empty() || creds.Slack.AppToken.empty()) {
      return base::Error::New("slack transport requires a bot token and an app token in credentials");
    }
    parleyd::slack::Options opts;
    opts.BotToken = creds.Slack.BotToken;
    opts.AppToken = creds.Slack.AppToken;
    if (cfg.Transport.Slack) {
      opts.AllowedUserIDs = cfg.Transport.Slack->AllowedUserIDs;
      opts.AllowedChannelIDs = cfg.Transport.Slack->AllowedChannelIDs;
      opts.APIBaseURL = cfg.Transport.Slack->APIBaseURL;  // empty: Slack's public Web API
      opts.AllowAll = cfg.Transport.Slack->AllowAll;
    }
    opts.Pairing = StandaloneGate(cfg, log);
    opts.InboxDir = cfg.Paths.ConversationCwd;
    opts.Log.fn = LogTo(log, "slack");
    auto tr = parleyd::slack::Transport::New(std::move(opts));
    if (!tr.ok()) return tr.error();
    return transport::TransportPtr(*tr);
  }
  if (name == "feishu") {
    if (creds.Feishu.AppID.empty() || creds.Feishu.AppSecret.empty()) {
      return base::Error::New("feishu transport requires AppID and AppSecret in credentials");
    }
    parleyd::feishu::Options opts;  // LogLevel: the transport's default
    opts.AppID = creds.Feishu.AppID;
    opts.AppSecret = creds.Feishu.AppSecret;
    if (cfg.Transport.Feishu) {
      opts.Domain = cfg.Transport.Feishu->BaseURL;  // empty: the Feishu open platform
      opts.OwnerOpenID = cfg.Transport.Feishu->OwnerOpenID;
      opts.AllowAll = cfg.Transport.Feishu->AllowAll;
    }
    opts.Pairing = StandaloneGate(cfg, log);
    opts.InboxDir = cfg.Paths.ConversationCwd;
    opts.Logger = log->Named("feishu");
    auto tr = parleyd::feishu::Transport::New(std::move(opts));
    if (!tr.ok()) return tr.error();
    return transport::TransportPtr(*tr);
  }
  if (name == "discord") {
    if (creds.Discord.BotToken.empty()) {
      return base::Error::New("discord transport requires a bot token in credentials");
    }
    parleyd::discord::Options opts;
    opts.BotToken = creds.Discord.BotToken;
    if (cfg.Transport.Discord) {
      opts.AllowedUserIDs = cfg.Transport.Discord->AllowedUserIDs;
      opts.AllowedGuildIDs = cfg.Transport.Discord->AllowedGuildIDs;
      opts.APIBaseURL = cfg.Transport.Discord->APIBaseURL;  // empty: Discord's public API
      opts.AllowAll = cfg.Transport.Discord->AllowAll;
    }
    opts.Pairing = StandaloneGate(cfg, log);
    opts.InboxDir = cfg.Paths.ConversationCwd;
    opts.Log.fn = LogTo(log, "discord");
    auto tr = parleyd::discord::Transport::New(std::move(opts));
    if (!tr.ok()) return tr.error();
    return transport::TransportPtr(*tr);
  }
  if (name == "signal") return buildSignalTransport(cfg, StandaloneGate(cfg, log));
  if (name == "imessage") {
    parleyd::imessage::Options opts;  // PollInterval: the transport's default
    if (cfg.Transport.IMessage) {
      opts.DBPath = cfg.Transport.IMessage->DBPath;
      opts.AllowedHandles = cfg.Transport.IMessage->AllowedHandles;
      opts.AllowAll = cfg.Transport.IMessage->AllowAll;
      opts.AllowSms = cfg.Transport.IMessage->AllowSms;
    }
    opts.Pairing = StandaloneGate(cfg, log);
    opts.InboxDir = cfg.Paths.ConversationCwd;
    opts.Log.fn = LogTo(log, "imessage");
    auto tr = parleyd::imessage::Transport::New(std::move(opts));
    if (!tr.ok()) return tr.error();
    return transport::TransportPtr(*tr);
  }
  if (name == "wechat") {
    parleyd::wechat::Options opts;  // poll back-off: the transport's defaults
    opts.StatePath = cfg.Paths.WechatState;
    opts.Logger = log->Named("wechat");
    if (cfg.Transport.Wechat) {
      opts.QuotaPerWindow = static_cast<int>(cfg.Transport.Wechat->QuotaPerWindow);
      opts.QuotaWindow = cfg.Transport.Wechat->QuotaWindow;
      opts.CDNBaseURL = cfg.Transport.Wechat->CDNBaseURL;  // empty: the WeChat CDN
      opts.AllowAll = cfg.Transport.Wechat->AllowAll;
    }
    opts.Pairing = StandaloneGate(cfg, log);
    opts.InboxDir = cfg.Paths.ConversationCwd;
    auto tr = parleyd::wechat::Transport::New(std::move(opts));
    if (!tr.ok()) return tr.error();
    return transport::TransportPtr(*tr);
  }
  return base::Error::New("unknown transport: " + name);
}

}  // namespace parleyd::cmd
