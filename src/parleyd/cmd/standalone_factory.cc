// The standalone transport factory: turns the configuration's transport name
// into a Transport. Every transport gets paths.conversationCwd as the
// directory for inbound attachments.
#include "parleyd/cmd/standalone.h"
#include "parleyd/transport/imessage/imessage.h"
#include "parleyd/transport/mock/mock.h"
#include "parleyd/transport/telegram/telegram.h"

namespace parleyd::cmd {

namespace {

// Lets a transport's log lines reach the standalone logger.
parleyd::telegram::LogFn TelegramLog(const std::shared_ptr<logger::Logger>& log) {
  std::shared_ptr<logger::Logger> named = log->Named("telegram");
  return parleyd::telegram::LogFn{
      [named](const std::string& level, const std::string& message, const nlohmann::json& fields) {
        logger::Fields out;
        if (fields.is_object()) {
          for (auto it = fields.begin(); it != fields.end(); ++it) out.push_back({it.key(), it.value()});
        }
        auto lv = logger::ParseLevel(level);
        named->LogAt(lv.ok() ? *lv : logger::Level::kInfo, message, out, __builtin_FILE(), __builtin_LINE());
      }};
}

}  // namespace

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
    }
    opts.InboxDir = cfg.Paths.ConversationCwd;
    opts.Log = TelegramLog(log);
    auto tr = parleyd::telegram::Transport::New(std::move(opts));
    if (!tr.ok()) return tr.error();
    return transport::TransportPtr(*tr);
  }
  if (name == "imessage") {
    parleyd::imessage::Options opts;  // PollInterval: the transport's default
    if (cfg.Transport.IMessage) {
      opts.DBPath = cfg.Transport.IMessage->DBPath;
      opts.AllowedHandles = cfg.Transport.IMessage->AllowedHandles;
    }
    opts.InboxDir = cfg.Paths.ConversationCwd;
    auto tr = parleyd::imessage::Transport::New(std::move(opts));
    if (!tr.ok()) return tr.error();
    return transport::TransportPtr(*tr);
  }
  if (name == "feishu" || name == "wechat" || name == "slack" || name == "discord" || name == "signal") {
    return base::Error::New(name + " transport is not available in this build");
  }
  return base::Error::New("unknown transport: " + name);
}

}  // namespace parleyd::cmd
