// The standalone transport factory: turns the configuration's transport name
// into a Transport. Every transport gets paths.conversationCwd as the
// directory for inbound attachments.
#include "parleyd/cmd/standalone.h"
#include "parleyd/transport/mock/mock.h"

namespace parleyd::cmd {

base::Result<transport::TransportPtr> BuildTransport(const config::Config& cfg, const config::Credentials& creds,
                                                     const std::shared_ptr<logger::Logger>& log, int in_fd,
                                                     int out_fd) {
  (void)log;
  const std::string& name = cfg.Transport.Name;
  if (name == "mock") {
    return transport::TransportPtr(std::make_shared<transport::mock::Transport>(in_fd, out_fd));
  }
  if (name == "telegram") {
    if (creds.Telegram.BotToken.empty()) {
      return base::Error::New("telegram transport requires a bot token in credentials");
    }
    return base::Error::New("telegram transport is not available in this build");
  }
  if (name == "feishu" || name == "wechat" || name == "slack" || name == "discord" || name == "signal" ||
      name == "imessage") {
    return base::Error::New(name + " transport is not available in this build");
  }
  return base::Error::New("unknown transport: " + name);
}

}  // namespace parleyd::cmd
