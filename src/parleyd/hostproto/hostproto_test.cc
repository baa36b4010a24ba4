#include "parleyd/hostproto/hostproto.h"

#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/file.h"

namespace parleyd::hostproto {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

base::SysTime At(int64_t unix_sec, int64_t nanos = 0) {
  return base::SysTime(std::chrono::seconds(unix_sec)) +
         std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(nanos));
}

// ---- decoding ---------------------------------------------------------------

struct WordCase {
  const char* line;
  const char* word;
  const char* record;
};

TEST(DecodeInboundTest, EveryTypeWordSelectsItsRecord) {
  const WordCase cases[] = {
      {R"({"type":"init"})", "init", "InitFrame"},
      {R"({"type":"config_update"})", "config_update", "ConfigUpdateFrame"},
      {R"({"type":"shutdown"})", "shutdown", "ShutdownFrame"},
      {R"({"type":"shutdown","x":1})", "shutdown", "ShutdownFrame"},
      {R"({"x":{"y":[1,2]},"type":"feishu_bind_start"})", "feishu_bind_start", "FeishuBindStartFrame"},
      {R"({"type":"feishu_logout"})", "feishu_logout", "FeishuLogoutFrame"},
      {R"({"type":"wechat_bind_start"})", "wechat_bind_start", "WechatBindStartFrame"},
      {R"({"type":"wechat_logout"})", "wechat_logout", "WechatLogoutFrame"},
      {R"({"type":"signal_bind_start"})", "signal_bind_start", "SignalBindStartFrame"},
      {R"({"type":"signal_logout"})", "signal_logout", "SignalLogoutFrame"},
      {R"({"type":"whatsapp_bind_start"})", "whatsapp_bind_start", "WhatsappBindStartFrame"},
      {R"({"type":"whatsapp_logout"})", "whatsapp_logout", "WhatsappLogoutFrame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto f = DecodeInbound(c.line);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(FrameTypeWord(*f), c.word);
    EXPECT_THAT(FrameRecordName(*f), HasSubstr(c.record));
  }
}

struct ErrCase {
  std::string line;
  std::string prefix;  // the whole message when exact
  bool exact;
};

TEST(DecodeInboundTest, Errors) {
  const ErrCase cases[] = {
      {"{}", "hostproto: missing type field", true},
      {R"({"type":""})", "hostproto: missing type field", true},
      {R"({"kind":"init"})", "hostproto: missing type field", true},
      {"null", "hostproto: missing type field", true},
      {R"({"type":"hello"})", R"(hostproto: unknown inbound type "hello")", true},
      {R"({"type":"a\"b"})", R"(hostproto: unknown inbound type "a\"b")", true},
      {"not json", "hostproto: parse envelope: ", false},
      {"[1,2]", "hostproto: parse envelope: ", false},
      {R"({"type":5})", "hostproto: parse envelope: ", false},
      {R"({"type":"init","state":{}})", "hostproto: parse init: ", false},
      {R"({"type":"init","state":[{"userId":1}]})", "hostproto: parse init: ", false},
      {R"({"type":"init","state":[{"updatedAt":"yesterday"}]})", "hostproto: parse init: ", false},
      {R"({"type":"init","conversationCwd":7})", "hostproto: parse init: ", false},
      {R"({"type":"init","codingAgent":"orlix"})", "hostproto: parse init: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto f = DecodeInbound(c.line);
    ASSERT_FALSE(f.ok());
    if (c.exact) {
      EXPECT_EQ(f.error().message(), c.prefix);
    } else {
      EXPECT_THAT(f.error().message(), StartsWith(c.prefix));
      EXPECT_GT(f.error().message().size(), c.prefix.size());
      EXPECT_TRUE(f.error().cause());  // the underlying error stays reachable
    }
  }
}

// A channel object whose members do not decode fails that channel only: the
// frame decodes, the other channels are intact, unknown members are ignored.
TEST(HostprotoDecode, BadChannelMembersAreThatChannelsErrorOnly) {
  struct Case {
    std::string channels;
    std::string channel;
    std::string why;
  };
  const std::vector<Case> cases = {
      {R"("wechat":{"enabled":true,"apiBaseUrl":5})", "wechat",
       R"(json: cannot unmarshal number into field "apiBaseUrl" of type string)"},
      {R"("wechat":{"enabled":"yes"})", "wechat", R"(json: cannot unmarshal string into field "enabled" of type bool)"},
      {R"("telegram":{"allowedUserIds":["1"]})", "telegram", "json: cannot unmarshal string into field "},
      {R"("telegram":{"allowedUserIds":[1.5]})", "telegram", "json: cannot unmarshal number into field "},
      {R"("telegram":{"allowedUserIds":[9223372036854775808]})", "telegram", "json: cannot unmarshal number"},
      {R"("slack":[])", "slack", R"(json: cannot unmarshal array into field "slack" of type object)"},
  };
  for (const auto& c : cases) {
    for (const std::string type : {"init", "config_update"}) {
      const std::string line = R"({"type":")" + type + R"(","conversationCwd":"/w",)" + c.channels +
                               R"(,"feishu":{"appId":"cli_1","appSecret":"s","futureMember":{"x":1}}})";
      SCOPED_TRACE(line);
      auto f = DecodeInbound(line);
      ASSERT_TRUE(f.ok()) << f.error().message();
      const Channels& ch = type == "init" ? static_cast<const Channels&>(std::get<InitFrame>(*f))
                                          : static_cast<const Channels&>(std::get<ConfigUpdateFrame>(*f));
      ASSERT_EQ(ch.Invalid.size(), 1u);
      EXPECT_THAT(ch.Invalid.at(c.channel), StartsWith(c.why));
      ASSERT_TRUE(ch.Feishu);
      EXPECT_EQ(ch.Feishu->AppID, "cli_1");
    }
  }
  auto ok = DecodeInbound(R"({"type":"config_update","wechat":{"enabled":true,"extra":[1],"statePath":"/s"}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(std::get<ConfigUpdateFrame>(*ok).Invalid.empty());
  EXPECT_EQ(std::get<ConfigUpdateFrame>(*ok).Wechat->StatePath, "/s");
}

TEST(DecodeInboundTest, InitWithEveryMember) {
  const char* line = R"({"type":"init","conversationCwd":"/work/conv","logLevel":"debug",
    "feishu":{"appId":"cli_1","appSecret":"s","verificationToken":"v","encryptKey":"k","baseUrl":"https://open.larksuite.com","accountsDomain":"accounts.larksuite.com","extra":1},
    "wechat":{"enabled":true,"statePath":"/s/wechat.json","apiBaseUrl":"http://127.0.0.1:9/api","cdnBaseUrl":"http://127.0.0.1:9/c2c"},
    "telegram":{"botToken":"123:abc","allowedUserIds":[1,9223372036854775807,-5],"baseUrl":"http://127.0.0.1:9"},
    "slack":{"botToken":"xoxb","appToken":"xapp","allowedUserIds":["U1"],"allowedChannelIds":["C1","C2"],"apiBaseUrl":"http://127.0.0.1:7"},
    "discord":{"botToken":"d","allowedUserIds":["1"],"allowedGuildIds":["2"],"apiBaseUrl":"http://127.0.0.1:7/api/v10"},
    "signal":{"endpoint":"http://127.0.0.1:8080","account":"+1","cliPath":"/bin/signal-cli","configDir":"/c","ownsConfigDir":true,"allowedNumbers":["+2"],"attachmentsDir":"/a"},
    "whatsapp":{"enabled":true,"statePath":"/w","allowedNumbers":["+3"]},
    "imessage":{"enabled":true,"dbPath":"/chat.db","allowedHandles":["a@b"]},
    "codingAgent":{"bin":"/usr/bin/node","prefixArgs":["cli.js"],"runAsNode":true,"packageDir":"/pkg","serverUrl":"http://x","protocol":"acp"},
    "state":[{"userId":"u1","chatId":"c1","sessionPath":"/s1.jsonl","updatedAt":"2026-03-09T10:04:05.12+08:00"},
             {"userId":"u2","chatId":"c2"}, null]})";
  auto f = DecodeInbound(line);
  ASSERT_TRUE(f.ok()) << f.error().message();
  const auto& init = std::get<InitFrame>(*f);
  ASSERT_TRUE(init.CodingAgent);
  EXPECT_EQ(init.CodingAgent->Protocol, "acp");
  EXPECT_EQ(init.ConversationCwd, "/work/conv");
  EXPECT_EQ(init.LogLevel, "debug");
  ASSERT_TRUE(init.Feishu);
  EXPECT_EQ(init.Feishu->AppID, "cli_1");
  EXPECT_EQ(init.Feishu->AppSecret, "s");
  EXPECT_EQ(init.Feishu->VerificationToken, "v");
  EXPECT_EQ(init.Feishu->EncryptKey, "k");
  EXPECT_EQ(init.Feishu->BaseURL, "https://open.larksuite.com");
  EXPECT_EQ(init.Feishu->AccountsDomain, "accounts.larksuite.com");
  ASSERT_TRUE(init.Wechat);
  EXPECT_TRUE(init.Wechat->Enabled);
  EXPECT_EQ(init.Wechat->StatePath, "/s/wechat.json");
  EXPECT_EQ(init.Wechat->APIBaseURL, "http://127.0.0.1:9/api");
  EXPECT_EQ(init.Wechat->CDNBaseURL, "http://127.0.0.1:9/c2c");
  ASSERT_TRUE(init.Telegram);
  EXPECT_EQ(init.Telegram->BotToken, "123:abc");
  EXPECT_EQ(init.Telegram->AllowedUserIDs, (std::vector<int64_t>{1, INT64_MAX, -5}));
  EXPECT_EQ(init.Telegram->BaseURL, "http://127.0.0.1:9");
  ASSERT_TRUE(init.Slack);
  EXPECT_EQ(init.Slack->AppToken, "xapp");
  EXPECT_EQ(init.Slack->AllowedChannelIDs, (std::vector<std::string>{"C1", "C2"}));
  EXPECT_EQ(init.Slack->APIBaseURL, "http://127.0.0.1:7");
  ASSERT_TRUE(init.Discord);
  EXPECT_EQ(init.Discord->AllowedGuildIDs, (std::vector<std::string>{"2"}));
  EXPECT_EQ(init.Discord->APIBaseURL, "http://127.0.0.1:7/api/v10");
  ASSERT_TRUE(init.Signal);
  EXPECT_EQ(init.Signal->Endpoint, "http://127.0.0.1:8080");
  EXPECT_EQ(init.Signal->CLIPath, "/bin/signal-cli");
  EXPECT_TRUE(init.Signal->OwnsConfigDir);
  EXPECT_EQ(init.Signal->AttachmentsDir, "/a");
  ASSERT_TRUE(init.Whatsapp);
  EXPECT_EQ(init.Whatsapp->AllowedNumbers, (std::vector<std::string>{"+3"}));
  ASSERT_TRUE(init.IMessage);
  EXPECT_EQ(init.IMessage->DBPath, "/chat.db");
  EXPECT_EQ(init.IMessage->AllowedHandles, (std::vector<std::string>{"a@b"}));
  ASSERT_TRUE(init.CodingAgent);
  EXPECT_EQ(init.CodingAgent->Bin, "/usr/bin/node");
  EXPECT_EQ(init.CodingAgent->PrefixArgs, (std::vector<std::string>{"cli.js"}));
  EXPECT_TRUE(init.CodingAgent->RunAsNode);
  EXPECT_EQ(init.CodingAgent->PackageDir, "/pkg");
  EXPECT_EQ(init.CodingAgent->ServerURL, "http://x");
  ASSERT_EQ(init.State.size(), 3u);
  EXPECT_EQ(init.State[0].UserID, "u1");
  EXPECT_EQ(init.State[0].SessionPath, "/s1.jsonl");
  EXPECT_EQ(base::FormatRFC3339(init.State[0].UpdatedAt), "2026-03-09T02:04:05.12Z");
  EXPECT_EQ(init.State[1].SessionPath, "");
  EXPECT_EQ(init.State[1].UpdatedAt, base::ZeroTime());
  EXPECT_EQ(init.State[2].UserID, "");
}

TEST(DecodeInboundTest, AbsentAndNullChannelObjectsStayAbsent) {
  auto f = DecodeInbound(R"({"type":"config_update","feishu":null,"wechat":{}})");
  ASSERT_TRUE(f.ok()) << f.error().message();
  const auto& cu = std::get<ConfigUpdateFrame>(*f);
  EXPECT_FALSE(cu.Feishu);
  ASSERT_TRUE(cu.Wechat);
  EXPECT_FALSE(cu.Wechat->Enabled);
  EXPECT_FALSE(cu.Telegram || cu.Slack || cu.Discord || cu.Signal || cu.Whatsapp || cu.IMessage);

  auto i = DecodeInbound(R"({"type":"init","codingAgent":null})");
  ASSERT_TRUE(i.ok());
  EXPECT_FALSE(std::get<InitFrame>(*i).CodingAgent);
}

// ---- encoding ---------------------------------------------------------------

TEST(EncodeFrameTest, ByteExact) {
  const base::SysTime t = At(1773050645, 120000000);  // 2026-03-09T10:04:05.12Z
  const std::string ts = "2026-03-09T10:04:05.12Z";
  struct Case {
    Event ev;
    std::string want;
  };
  const Case cases[] = {
      {ReadyEvent{"dev", "telegram"}, R"({"type":"ready","version":"dev","transport":"telegram"})"},
      {StatusEvent{"online", "", t}, R"({"type":"status","transport":"online","time":")" + ts + R"("})"},
      {StatusEvent{"error", "boom <&>", At(1773050645)},
       R"({"type":"status","transport":"error","lastError":"boom \u003c\u0026\u003e","time":"2026-03-09T10:04:05Z"})"},
      {LogEvent{"info", "hello", base::Json(), t}, R"({"type":"log","level":"info","msg":"hello","time":")" + ts + R"("})"},
      {LogEvent{"warn", "w", base::Json::object(), t}, R"({"type":"log","level":"warn","msg":"w","time":")" + ts + R"("})"},
      {LogEvent{"error", "e", base::Json{{"z", 1}, {"a", "x\ny"}, {"list", {"p", "q"}}}, t},
       R"({"type":"log","level":"error","msg":"e","fields":{"a":"x\ny","list":["p","q"],"z":1},"time":")" + ts +
           R"("})"},
      {StatePatchEvent{"u", "c", "", t},
       R"({"type":"state_patch","userId":"u","chatId":"c","sessionPath":"","updatedAt":")" + ts + R"("})"},
      {StatePatchEvent{"u", "c", "/s/a.jsonl", base::ZeroTime()},
       R"({"type":"state_patch","userId":"u","chatId":"c","sessionPath":"/s/a.jsonl","updatedAt":"0001-01-01T00:00:00Z"})"},
      {FeishuQREvent{"https://q?a=1&b=2", 0, 1}, R"({"type":"feishu_qr","url":"https://q?a=1\u0026b=2","attempt":1})"},
      {FeishuQREvent{"u", 600, 2}, R"({"type":"feishu_qr","url":"u","expireIn":600,"attempt":2})"},
      {FeishuBindStatusEvent{"scanned", ""}, R"({"type":"feishu_bind_status","status":"scanned"})"},
      {FeishuBindStatusEvent{"failed", "denied"}, R"({"type":"feishu_bind_status","status":"failed","error":"denied"})"},
      {FeishuBoundEvent{"cli", "sec", "", ""}, R"({"type":"feishu_bound","appId":"cli","appSecret":"sec"})"},
      {FeishuBoundEvent{"cli", "sec", "lark", "ou_1"},
       R"({"type":"feishu_bound","appId":"cli","appSecret":"sec","tenantBrand":"lark","openId":"ou_1"})"},
      {FeishuUnboundEvent{""}, R"({"type":"feishu_unbound"})"},
      {FeishuUnboundEvent{"user logout"}, R"({"type":"feishu_unbound","reason":"user logout"})"},
      {WechatQREvent{"https://w", 3}, R"({"type":"wechat_qr","url":"https://w","attempt":3})"},
      {WechatBindStatusEvent{"expired", ""}, R"({"type":"wechat_bind_status","status":"expired"})"},
      {WechatBoundEvent{"bot", "", ""}, R"({"type":"wechat_bound","ilink_bot_id":"bot"})"},
      {WechatBoundEvent{"bot", "usr", "https://ilink"},
       R"({"type":"wechat_bound","ilink_bot_id":"bot","ilink_user_id":"usr","base_url":"https://ilink"})"},
      {WechatUnboundEvent{"session timeout"}, R"({"type":"wechat_unbound","reason":"session timeout"})"},
      {SignalQREvent{"sgnl://linkdevice?uuid=x", 1},
       R"({"type":"signal_qr","uri":"sgnl://linkdevice?uuid=x","attempt":1})"},
      {SignalBindStatusEvent{"cancelled", ""}, R"({"type":"signal_bind_status","status":"cancelled"})"},
      {SignalBoundEvent{""}, R"({"type":"signal_bound"})"},
      {SignalBoundEvent{"+15551234"}, R"({"type":"signal_bound","account":"+15551234"})"},
      {SignalUnboundEvent{"user logout"}, R"({"type":"signal_unbound","reason":"user logout"})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeFrame(c.ev);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want + "\n");
  }
}

TEST(EncodeFrameTest, NonFiniteLogFieldFailsAndWriterWritesNothing) {
  Event ev = LogEvent{"info", "m", base::Json{{"x", std::nan("")}}, At(0)};
  EXPECT_FALSE(EncodeFrame(ev).ok());

  base::UniqueFd r, w;
  ASSERT_FALSE(base::MakePipe(&r, &w));
  Writer writer(w.get());
  auto err = writer.WriteFrame(ev);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("hostproto: marshal: "));
  ASSERT_FALSE(writer.WriteFrame(ReadyEvent{"dev", "placeholder"}));
  w.Reset();
  auto all = base::ReadFile("/dev/fd/" + std::to_string(r.get()));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "{\"type\":\"ready\",\"version\":\"dev\",\"transport\":\"placeholder\"}\n");
}

// ---- reader -----------------------------------------------------------------

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(base::MakePipe(&r_, &w_)); }

  // Feeds `input` from a thread, runs the reader to its end and collects.
  void RunWith(const std::string& input) {
    Reader reader(r_.get());
    std::thread feeder([&] {
      (void)base::WriteAll(w_.get(), input, base::Background());
      w_.Reset();
    });
    std::thread run([&] { reader.Run(base::Background()); });
    for (;;) {
      auto f = reader.Frames()->Take(base::Background());
      if (!f.ok()) break;
      words_.emplace_back(FrameTypeWord(*f));
    }
    run.join();
    // The writer may block on a full pipe once the reader stopped early.
    r_.Reset();
    feeder.join();
    if (auto e = reader.Err()->TryTake()) err_ = *e;
  }

  base::UniqueFd r_, w_;
  std::vector<std::string> words_;
  base::Error err_;
};

TEST_F(ReaderTest, SkipsEmptyLinesAndEndsCleanly) {
  RunWith("\n{\"type\":\"init\"}\r\n\n\r\n{\"type\":\"shutdown\"}");
  EXPECT_EQ(words_, (std::vector<std::string>{"init", "shutdown"}));
  EXPECT_FALSE(err_);
}

TEST_F(ReaderTest, FirstUndecodableLineStopsTheReader) {
  RunWith("{\"type\":\"init\"}\n{\"type\":\"hello\"}\n{\"type\":\"shutdown\"}\n");
  EXPECT_EQ(words_, (std::vector<std::string>{"init"}));
  EXPECT_EQ(err_.message(), "hostproto: unknown inbound type \"hello\"");
}

TEST_F(ReaderTest, LineOverOneMebibyteIsLineTooLong) {
  std::string big = "{\"type\":\"shutdown\",\"pad\":\"" + std::string(2 << 20, 'x') + "\"}\n";
  RunWith("{\"type\":\"init\"}\n" + big + "{\"type\":\"shutdown\"}\n");
  EXPECT_EQ(words_, (std::vector<std::string>{"init"}));
  EXPECT_TRUE(err_.Is(base::LineTooLong())) << err_.message();
}

TEST_F(ReaderTest, LimitBoundary) {
  // A line fits when it and its line feed fit in 1 MiB.
  std::string prefix = "{\"type\":\"shutdown\",\"pad\":\"";
  std::string longest = prefix + std::string(kMaxLineBytes - 1 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(longest.size(), kMaxLineBytes - 1);
  RunWith(longest + "\n" + "{\"type\":\"init\",\"x\":\"" + std::string(kMaxLineBytes, 'y') + "\"}\n");
  EXPECT_EQ(words_, (std::vector<std::string>{"shutdown"}));
  EXPECT_TRUE(err_.Is(base::LineTooLong())) << err_.message();
}

TEST_F(ReaderTest, ContextEndStopsABlockedReaderAndClosesFrames) {
  Reader reader(r_.get());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, c = ctx] { reader.Run(c); });
  ASSERT_FALSE(base::WriteAll(w_.get(), "{\"type\":\"init\"}\n", base::Background()));
  auto f = reader.Frames()->Take(base::Background());
  ASSERT_TRUE(f.ok());
  cancel();
  run.join();
  EXPECT_TRUE(reader.Frames()->drained());
  EXPECT_FALSE(reader.Err()->TryTake().has_value());
}

// ---- writer -----------------------------------------------------------------

TEST(WriterTest, ConcurrentFramesNeverInterleave) {
  base::UniqueFd r, w;
  ASSERT_FALSE(base::MakePipe(&r, &w));
  auto writer = Writer::NewWriter(w.get());
  constexpr int kThreads = 4, kPerThread = 200;
  const std::string pad(3000, 'p');  // larger than PIPE_BUF would be unsafe without the lock
  std::string got;
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(r.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < kPerThread; ++j) {
        EXPECT_FALSE(writer->WriteFrame(LogEvent{"info", pad, base::Json{{"t", i}, {"j", j}}, At(0)}));
      }
    });
  }
  for (auto& t : ts) t.join();
  w.Reset();
  drain.join();
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  while (start < got.size()) {
    size_t nl = got.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    auto j = base::ParseJSON(std::string_view(got).substr(start, nl - start));
    ASSERT_TRUE(j.ok()) << j.error().message();
    seen.emplace((*j)["fields"]["t"].get<int>(), (*j)["fields"]["j"].get<int>());
    start = nl + 1;
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kPerThread));
}

}  // namespace
}  // namespace parleyd::hostproto
