// The texts `parleyd init` writes: config.yaml and credentials.yaml.
#include "parleyd/config/config.h"

namespace parleyd::config {

const std::string& ConfigTemplate() {
  static const std::string* text = new std::string(R"(# Orlix parleyd configuration, written by `parleyd init`.
# Edit freely: every field is optional and a missing field takes its default.
# Documentation: see the project's README (standalone mode).

transport:
  # Which IM transport to run.
  # One of: mock, feishu, wechat, telegram, slack, discord, signal, whatsapp, imessage
  name: mock
  # telegram:
  #   allowedUserIds: [123456789]   # numeric user ids; an empty list accepts every direct message
  # slack:
  #   allowedUserIds: ["U0123456"]
  #   allowedChannelIds: ["C0123456"] # channel ids, not channel names
  #   apiBaseUrl: ""                 # empty keeps Slack's public Web API
  # discord:
  #   allowedUserIds: ["123456789012345678"]
  #   allowedGuildIds: ["123456789012345678"]
  # feishu:
  #   baseUrl: ""                    # empty keeps the transport's default domain
  # wechat:
  #   quotaPerWindow: 0              # 0 keeps the transport's default
  #   quotaWindow: 0s
  # signal:
  #   endpoint: http://127.0.0.1:8080 # HTTP address of the signal-cli daemon
  #   account: "+15550001111"        # E.164 number that daemon serves
  #   attachmentsDir: ""             # signal-cli attachment cache; set it to receive media
  #   allowedNumbers: ["+15550002222"]
  # whatsapp:
  #   allowedNumbers: ["+15550002222"] # E.164 numbers; the session database lives at paths.whatsappState
  # imessage:
  #   dbPath: ""                     # defaults to your Messages database; macOS only
  #   allowedHandles: ["someone@example.com"]

hostClient:
  # Coding agent executable; empty searches PATH for the agent's default program name.
  codingAgentBin: ""
  # agentProtocol: acp (codingAgentArgs: [...], permission: ask|allow|reject) for an ACP agent.
  # Most coding-agent subprocesses alive at once.
  poolMaxSize: 8
  # How long opening a session waits for the subprocess's first JSON line. The first
  # session after the desktop app is installed or updated pays a cold start of about
  # 10s, so keep this well above the warm-start latency.
  handshakeTimeout: 30s
  # How long closing waits for a graceful exit before the process is killed.
  closeTimeout: 5s
  queueTimeout: 10m   # how long a message waits for a free agent when all are busy

logging:
  level: info   # debug | info | warn | error
  file: ""      # empty logs to standard error only

# paths:
#   conversationCwd: ~/.orlix/parleyd/conversation
#   state: ~/.orlix/parleyd/state.json
#   logsDir: ~/.orlix/parleyd/logs
)");
  return *text;
}

const std::string& CredentialsTemplate() {
  static const std::string* text = new std::string(R"(# Orlix parleyd credentials.
# Keep this file private: permissions must be 0600 (`parleyd init` sets them).
#
# The preferred place for secrets is the system keychain (macOS Keychain, the
# Linux Secret Service, the Windows Credential Manager; service "orlix-parleyd").
# This file is the fallback for headless machines and CI. Environment variables
# work too:
#   PARLEYD_FEISHU_APP_ID, PARLEYD_FEISHU_APP_SECRET, PARLEYD_TELEGRAM_BOT_TOKEN,
#   PARLEYD_SLACK_BOT_TOKEN, PARLEYD_SLACK_APP_TOKEN, PARLEYD_DISCORD_BOT_TOKEN
# Sources are read in the order keychain → credentials.yaml → environment, and a
# later source overrides an earlier one.
#
# signal, whatsapp and imessage need no static secrets here: signal-cli keeps
# Signal's keys, WhatsApp pairs by QR code into its own session database, and
# iMessage relies on macOS permissions.

feishu:
  appId: ""
  appSecret: ""

telegram:
  botToken: ""

slack:
  botToken: ""   # the bot token, which starts with xoxb-
  appToken: ""   # the app-level token, which starts with xapp-

discord:
  botToken: ""
)");
  return *text;
}

}  // namespace parleyd::config
