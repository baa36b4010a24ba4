// Standalone configuration: config.yaml (transport choice and per-transport
// settings, agent client, logging, paths) with defaults, environment overrides,
// tilde expansion and validation; the chat-platform secrets merged from the
// system keychain, credentials.yaml and environment variables; and the
// templates written by `parleyd init`.
//
// The configuration directory is $HOME/.orlix/parleyd. Host mode does not use
// this package.
//
// Thread safety: the functions read the process environment and files and may
// be called from any thread as long as nobody changes the environment
// concurrently. Config and Credentials are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "parleyd/keychain/keychain.h"

namespace parleyd::config {

using Duration = std::chrono::nanoseconds;
using TransportName = std::string;

struct FeishuConfig {
  std::string BaseURL;      // "baseUrl"
  std::string OwnerOpenID;  // "ownerOpenId": the app's registering user, admitted without pairing
  bool AllowAll = false;    // "allowAll"
};
struct MockConfig {};
struct WechatConfig {
  int64_t QuotaPerWindow = 0;  // 0: the transport's default
  Duration QuotaWindow{0};     // 0: the transport's default
  std::string APIBaseURL;      // "apiBaseUrl": iLink API base of binding; empty: the public default
  std::string CDNBaseURL;      // "cdnBaseUrl": CDN base of media URLs; empty: the public default
  bool AllowAll = false;       // "allowAll": every sender without pairing
};
struct TelegramConfig {
  std::vector<int64_t> AllowedUserIDs;  // non-empty: only these senders
  std::string BaseURL;                  // empty: the public Bot API
  bool AllowAll = false;                // "allowAll": with an empty list, every sender without pairing
};
struct SlackConfig {
  std::vector<std::string> AllowedUserIDs;
  std::vector<std::string> AllowedChannelIDs;
  std::string APIBaseURL;  // "apiBaseUrl"; empty: Slack's public Web API
  bool AllowAll = false;
};
struct DiscordConfig {
  std::vector<std::string> AllowedUserIDs;
  std::vector<std::string> AllowedGuildIDs;
  std::string APIBaseURL;  // empty: Discord's public API
  bool AllowAll = false;
};
struct SignalConfig {
  std::string Endpoint, Account, CliPath, ConfigDir, ProxyURL, AttachmentsDir;
  std::vector<std::string> AllowedNumbers;
  bool AllowAll = false;
};
struct WhatsappConfig {
  std::vector<std::string> AllowedNumbers;
};
struct IMessageConfig {
  std::string DBPath;
  std::vector<std::string> AllowedHandles;
  bool AllowAll = false;
  bool AllowSms = false;  // "allowSms": also take messages of the SMS service
};

// Each per-transport record is present only when written in the file.
struct TransportConfig {
  TransportName Name;
  std::optional<FeishuConfig> Feishu;
  std::optional<MockConfig> Mock;
  std::optional<WechatConfig> Wechat;
  std::optional<TelegramConfig> Telegram;
  std::optional<SlackConfig> Slack;
  std::optional<DiscordConfig> Discord;
  std::optional<SignalConfig> Signal;
  std::optional<WhatsappConfig> Whatsapp;
  std::optional<IMessageConfig> IMessage;
};

struct HostClientConfig {
  std::string CodingAgentBin;
  std::vector<std::string> CodingAgentArgs;  // arguments of an ACP agent
  std::string AgentProtocol;                 // "rpc" (default) or "acp"
  std::string Permission;                    // ACP permission requests: "ask" (default), "allow", "reject"
  int PoolMaxSize = 0;
  Duration HandshakeTimeout{0};
  Duration CloseTimeout{0};
  // How long a turn waits for an agent when every session is in flight.
  Duration QueueTimeout{0};
};

struct LoggingConfig {
  std::string Level;
  std::string File;
};

struct PathsConfig {
  std::string ConversationCwd;
  std::string State;
  std::string LogsDir;
  std::string WechatState;
  std::string WhatsappState;
};

struct Config {
  TransportConfig Transport;
  HostClientConfig HostClient;
  LoggingConfig Logging;
  PathsConfig Paths;
};

struct FeishuCredentials {
  std::string AppID, AppSecret;
};
struct TelegramCredentials {
  std::string BotToken;
};
struct SlackCredentials {
  std::string BotToken, AppToken;
};
struct DiscordCredentials {
  std::string BotToken;
};

struct Credentials {
  FeishuCredentials Feishu;
  TelegramCredentials Telegram;
  SlackCredentials Slack;
  DiscordCredentials Discord;
  std::string Source;  // which sources supplied values, e.g. "merged (keychain + env)"
};

// The keychain service of the credential entries.
inline constexpr const char* kKeychainService = "orlix-parleyd";

// The valid transport names, in the order of the validation message.
const std::vector<std::string>& ValidTransportNames();

// The user's home directory ($HOME), or "resolve home dir: ..." on failure.
base::Result<std::string> HomeDir();
// $HOME/.orlix/parleyd
base::Result<std::string> ConfigDir();
// $HOME/.orlix/parleyd/config.yaml
base::Result<std::string> DefaultConfigPath();
// $HOME/.orlix/parleyd/credentials.yaml
base::Result<std::string> CredentialsPath();

// Reads (an empty path skips reading; a missing file is not an error),
// applies environment overrides and defaults, expands "~" in the paths and
// validates.
base::Result<Config> LoadConfig(const std::string& path);

// Merges keychain, credentials.yaml and environment (later sources win;
// the file never replaces a keychain value). Warnings (keychain failures,
// loose file permissions) go to `warn`.
base::Result<Credentials> LoadCredentials();
base::Result<Credentials> LoadCredentials(keychain::Keychain& kc, std::FILE* warn);

// The environment variables that carry credentials (PARLEYD_TELEGRAM_BOT_TOKEN
// and friends). The coding agent never inherits them.
std::vector<std::string> CredentialEnvNames();

// The label of the credential sources: keychain (k), file (f), environment (e).
std::string DescribeSources(bool k, bool f, bool e);

// The error returned by GenerateTemplate when config.yaml already exists
// (compared by identity).
const base::Error& ErrAlreadyInitialized();

struct TemplatePaths {
  std::string ConfigPath;
  std::string CredentialsPath;  // empty when config.yaml already existed
};
// Writes config.yaml (0644) and, when missing, credentials.yaml (0600) into
// the configuration directory (created 0700). Files are created exclusively
// and never through a symbolic link; nothing existing is overwritten. On
// error `paths` holds whatever paths the caller should report.
base::Error GenerateTemplate(TemplatePaths* paths);

// The template texts.
const std::string& ConfigTemplate();
const std::string& CredentialsTemplate();

}  // namespace parleyd::config
