#include "parleyd/host/channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/transport/imessage/imessage.h"
#include "testing/capture_logger/capture_logger.h"

namespace parleyd::host {
namespace {

using hostproto::DiscordConfig;
using hostproto::FeishuConfig;
using hostproto::IMessageConfig;
using hostproto::SignalConfig;
using hostproto::SlackConfig;
using hostproto::TelegramConfig;
using hostproto::WechatConfig;
using hostproto::WhatsappConfig;

using fakes::CaptureLogger;

std::string BuildError(const buildSpec& s) {
  auto r = buildHostTransport(&s);
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(ChannelTableTest, RowsInOrder) {
  std::vector<std::string> words;
  for (const auto& row : channelTable()) words.push_back(row.channel);
  EXPECT_EQ(words, (std::vector<std::string>{"wechat", "feishu", "telegram", "slack", "discord", "signal",
                                             "imessage"}));
}

TEST(ChannelTableTest, SelectionAndBuilderErrors) {
  struct Case {
    const char* name;
    std::function<void(buildSpec&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", [](buildSpec&) {}, "build spec selects no transport"},
      {"whatsapp only", [](buildSpec& s) { s.Whatsapp = std::make_shared<WhatsappConfig>(WhatsappConfig{true}); },
       "build spec selects no transport"},
      {"disabled wechat only", [](buildSpec& s) { s.Wechat = std::make_shared<WechatConfig>(); },
       "build spec selects no transport"},
      {"disabled imessage only", [](buildSpec& s) { s.IMessage = std::make_shared<IMessageConfig>(); },
       "build spec selects no transport"},
      // Telegram comes before Slack: the Telegram row decides.
      {"telegram before slack",
       [](buildSpec& s) {
         s.Telegram = std::make_shared<TelegramConfig>();
         s.Slack = std::make_shared<SlackConfig>(SlackConfig{"xoxb", "xapp"});
       },
       "telegram config missing botToken"},
      {"slack without app token", [](buildSpec& s) { s.Slack = std::make_shared<SlackConfig>(SlackConfig{"xoxb"}); },
       "slack config missing botToken/appToken"},
      {"slack with a malformed bot token",
       [](buildSpec& s) { s.Slack = std::make_shared<SlackConfig>(SlackConfig{"xoxb", "xapp"}); },
       "slack transport: BotToken must start with \"xoxb-\""},
      {"discord without token", [](buildSpec& s) { s.Discord = std::make_shared<DiscordConfig>(); },
       "discord config missing botToken"},
      {"signal daemon without account",
       [](buildSpec& s) { s.Signal = std::make_shared<SignalConfig>(SignalConfig{"http://127.0.0.1:1"}); },
       "signal config missing account"},
      {"imessage", [](buildSpec& s) { s.IMessage = std::make_shared<IMessageConfig>(IMessageConfig{true, "/x.db"}); },
       "<ok>"},
      {"enabled wechat before telegram",
       [](buildSpec& s) {
         s.Wechat = std::make_shared<WechatConfig>(WechatConfig{true});
         s.Telegram = std::make_shared<TelegramConfig>(TelegramConfig{"123:abc"});
       },
       "build wechat transport: wechat: Options.StatePath is required"},
      {"feishu with credentials", [](buildSpec& s) { s.Feishu = std::make_shared<FeishuConfig>(FeishuConfig{"a", "b"}); },
       "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buildSpec s;
    c.setup(s);
    EXPECT_EQ(BuildError(s), c.want);
  }
  EXPECT_EQ(buildHostTransport(nullptr).error().message(), "build spec missing");
}

TEST(ChannelTableTest, TelegramRowBuildsTheTelegramTransport) {
  buildSpec s;
  s.Telegram = std::make_shared<TelegramConfig>(TelegramConfig{"123:abc", {42}, "http://127.0.0.1:1"});
  s.Slack = std::make_shared<SlackConfig>(SlackConfig{"xoxb", "xapp"});
  auto r = buildHostTransport(&s);  // no network until Start
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->Name(), "telegram");
  EXPECT_EQ((*r)->Capabilities().MaxMessageLength, 4096);
}

TEST(ChannelTableTest, SlackRowBuildsTheSlackTransport) {
  buildSpec s;
  s.Slack = std::make_shared<SlackConfig>(
      SlackConfig{"xoxb-1-2-abc", "xapp-1-A-def", {"U1"}, {"C1"}, "http://127.0.0.1:1/api"});
  s.Discord = std::make_shared<DiscordConfig>(DiscordConfig{"t"});
  auto r = buildHostTransport(&s);  // no network until Start
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->Name(), "slack");
  EXPECT_EQ((*r)->Capabilities().MaxMessageLength, 40000);
}

TEST(ChannelTableTest, DiscordRowBuildsTheDiscordTransport) {
  buildSpec s;
  s.Discord = std::make_shared<DiscordConfig>(DiscordConfig{"t", {"1"}, {"2"}, "http://127.0.0.1:1/api/v10"});
  s.Signal = std::make_shared<SignalConfig>();
  auto r = buildHostTransport(&s);  // no network until Start
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->Name(), "discord");
  EXPECT_EQ((*r)->Capabilities().MaxMessageLength, 2000);
  EXPECT_NE(dynamic_cast<transport::Reactor*>(r->get()), nullptr);
}

TEST(ChannelTableTest, IMessageRowBuildsTheIMessageTransport) {
  buildSpec s;
  s.IMessage = std::make_shared<IMessageConfig>(IMessageConfig{true, "/data/chat.db", {" +15551234567 "}});
  s.ConversationCwd = "/tmp/conv";
  auto r = buildHostTransport(&s);  // nothing is opened before Start
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto* t = dynamic_cast<imessage::Transport*>(r->get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Name(), "imessage");
  EXPECT_EQ(t->db_path(), "/data/chat.db");
  EXPECT_EQ(t->poll_interval(), imessage::kDefaultPollInterval);
}

TEST(ChannelTableTest, FeishuWithoutCredentialsIsNotBoundByIdentity) {
  buildSpec s;
  s.Wechat = std::make_shared<WechatConfig>();  // disabled
  s.Feishu = std::make_shared<FeishuConfig>(FeishuConfig{"cli_only_id"});
  auto r = buildHostTransport(&s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error() == ErrNotBound());
  EXPECT_EQ(r.error().message(), "parleyd host: channel selected but not bound yet");
  EXPECT_EQ(bindCoordinatorKind(s), "feishu");
  // A different error with the same text is not the sentinel.
  EXPECT_FALSE(base::Error::New(ErrNotBound().message()).Is(ErrNotBound()));
}

TEST(ChannelTableTest, FeishuCredentialsFilledInLaterAreSeenBySpecCopies) {
  buildSpec s;
  s.Feishu = std::make_shared<FeishuConfig>();
  buildSpec copy = s;  // the coordinator's view shares the object
  copy.Feishu->AppID = "cli";
  copy.Feishu->AppSecret = "sec";
  copy.Feishu->BaseURL = "http://127.0.0.1:1";
  auto r = buildHostTransport(&s);  // nothing is contacted before Start
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->Name(), "feishu");
  EXPECT_EQ((*r)->Capabilities().MaxMessageLength, 30000);
}

TEST(BindCoordinatorTest, KindAndCoordinatorsInThisBuild) {
  struct Case {
    const char* name;
    std::function<void(buildSpec&)> setup;
    std::string kind;
  };
  const Case cases[] = {
      {"none", [](buildSpec&) {}, ""},
      {"telegram", [](buildSpec& s) { s.Telegram = std::make_shared<TelegramConfig>(); }, ""},
      {"enabled wechat beats feishu",
       [](buildSpec& s) {
         s.Wechat = std::make_shared<WechatConfig>(WechatConfig{true});
         s.Feishu = std::make_shared<FeishuConfig>();
       },
       "wechat"},
      {"disabled wechat", [](buildSpec& s) { s.Wechat = std::make_shared<WechatConfig>(); }, ""},
      {"feishu beats signal",
       [](buildSpec& s) {
         s.Feishu = std::make_shared<FeishuConfig>();
         s.Signal = std::make_shared<SignalConfig>();
       },
       "feishu"},
      {"managed signal", [](buildSpec& s) { s.Signal = std::make_shared<SignalConfig>(); }, "signal"},
      {"daemon signal",
       [](buildSpec& s) { s.Signal = std::make_shared<SignalConfig>(SignalConfig{"http://127.0.0.1:8080"}); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buildSpec s;
    c.setup(s);
    EXPECT_EQ(bindCoordinatorKind(s), c.kind);
    auto choice = newBindCoordinator(s, nullptr, nullptr, std::make_shared<RebuildQueue>(1));
    EXPECT_EQ(choice.channel, c.kind);
    // Every bind channel's coordinator is part of this build.
    EXPECT_EQ(choice.coordinator != nullptr, c.kind == "signal" || c.kind == "feishu" || c.kind == "wechat");
    if (c.kind == "feishu") {
      EXPECT_NE(dynamic_cast<postBindSyncer*>(choice.coordinator.get()), nullptr);
    }
  }
}

TEST(BindCoordinatorTest, RebuildQueueHoldsOneRequest) {
  RebuildQueue q(1);
  requestRebuild(q);
  requestRebuild(q);  // never blocks, never adds a second
  EXPECT_EQ(q.size(), 1u);
  EXPECT_TRUE(q.TryTake().has_value());
  EXPECT_FALSE(q.TryTake().has_value());
}

TEST(BuildSpecTest, FromFramesAndStatePaths) {
  hostproto::InitFrame init;
  EXPECT_FALSE(specFromInit(init, nullptr).hasChannel());
  init.ConversationCwd = "/conv";
  init.Wechat = std::make_shared<WechatConfig>(WechatConfig{true, "/st/wechat.json"});
  init.Whatsapp = std::make_shared<WhatsappConfig>(WhatsappConfig{false, "/st/wa"});
  auto log = std::make_shared<CaptureLogger>();
  buildSpec s = specFromInit(init, log);
  EXPECT_TRUE(s.hasChannel());
  EXPECT_EQ(s.ConversationCwd, "/conv");
  EXPECT_EQ(s.WechatStatePath, "/st/wechat.json");
  EXPECT_EQ(s.WhatsappStatePath, "/st/wa");
  EXPECT_EQ(s.Wechat, init.Wechat);  // shared, not copied
  EXPECT_EQ(s.Log, log);

  hostproto::ConfigUpdateFrame cu;
  cu.IMessage = std::make_shared<IMessageConfig>();
  buildSpec u = specFromConfigUpdate(cu, "/conv", nullptr);
  EXPECT_TRUE(u.hasChannel());
  EXPECT_EQ(u.ConversationCwd, "/conv");
  EXPECT_EQ(u.WechatStatePath, "");
}

TEST(IlinkLogShimTest, PairsBecomeFields) {
  auto log = std::make_shared<CaptureLogger>();
  ilinkLogShim shim(log);
  shim.Info("m", {"a", 1, 2, "b"});
  shim.Debug("d");
  shim.Warn("w", {"k", "v", "dangling"});
  const auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_EQ(lines[0].msg, "m");
  EXPECT_EQ(lines[0].fields, (base::Json{{"a", 1}}));
  EXPECT_EQ(lines[1].level, "debug");
  EXPECT_TRUE(lines[1].fields.is_null());
  EXPECT_EQ(lines[2].level, "warn");
  EXPECT_EQ(lines[2].fields, (base::Json{{"k", "v"}}));

  ilinkLogShim silent(nullptr);
  silent.Info("nothing", {"a", 1});  // no logger: no effect, no crash
}

}  // namespace
}  // namespace parleyd::host
