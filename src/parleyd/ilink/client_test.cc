// The iLink client against the local fake: binding, updates, text, typing,
// headers and errors.
#include "parleyd/ilink/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "parleyd/ilink/media.h"
#include "testing/capture_logger/capture_logger.h"
#include "testing/fake_ilink/fake_ilink.h"

namespace parleyd::ilink {
namespace {

using namespace std::chrono_literals;
using fake_ilink::QRStep;

class ILinkClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(fake_.Start()); }

  Options Opts() {
    Options o;
    o.logger = log_;
    o.api_base_url = fake_.api_base_url();
    o.cdn_base_url = fake_.cdn_base_url();
    o.long_poll_timeout = 5s;
    o.qr_poll_interval = 5ms;
    o.upload_retry_step = 10ms;
    return o;
  }
  std::shared_ptr<Client> Bound() {
    Credentials c{fake_.bot_token(), fake_.bot_id(), fake_.user_id(), fake_.api_base_url()};
    return Client::Restore(c, Opts());
  }
  bool Logged(const std::string& level, const std::string& msg) {
    for (const auto& l : log_->At(level)) {
      if (l.msg == msg) return true;
    }
    return false;
  }
  std::vector<fake_ilink::Request> Requests(const std::string& path) {
    std::vector<fake_ilink::Request> out;
    for (auto& r : fake_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  base::Ctx ctx_ = base::Background();
  fake_ilink::FakeILink fake_;
  std::shared_ptr<fakes::CaptureLogger> log_ = std::make_shared<fakes::CaptureLogger>();
};

TEST(ILinkVersion, ClientVersion) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"2.1.7", 131335}, {"3", 196608},   {"1.x.2", 65538}, {"1.2.3.4", 66048},
      {"256.257.-1", 256}, {"", 0},       {"+1.0.0", 65536}, {"99999999999999999999.1", 256},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ClientVersion(in), want) << in;
}

struct Seen {
  std::string status;
  std::string new_qr;
  std::string base;
};

TEST_F(ILinkClientTest, BindRefreshesExpiredCodesThenConfirms) {
  auto c = Client::New(Opts());
  auto qr = c->GenerateQR(ctx_);
  ASSERT_TRUE(qr.ok()) << qr.error().message();
  EXPECT_EQ(qr->token, "qr-1");
  EXPECT_EQ(qr->img_content, "https://liteapp.weixin.qq.com/q/fake?qrcode=qr-1");
  fake_.ScriptQR({{"wait"}, {"expired"}, {"scaned"}, {"expired"}, {"confirmed"}});
  std::vector<Seen> seen;
  auto res = c->WaitForBind(ctx_, *qr, [&](const QRStatus& s, const QRCode* q, const std::string& b) {
    seen.push_back({s, q ? q->token : "", b});
  });
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->credentials, (Credentials{fake_.bot_token(), fake_.bot_id(), fake_.user_id(), fake_.api_base_url()}));
  EXPECT_TRUE(c->has_credentials());
  EXPECT_EQ(c->base_url(), fake_.api_base_url());

  std::vector<std::string> got;
  for (auto& s : seen) got.push_back(s.status + "|" + s.new_qr + "|" + s.base);
  EXPECT_EQ(got, (std::vector<std::string>{"wait||", "expired||", "expired|qr-2|", "scaned||", "expired||",
                                           "expired|qr-3|", "confirmed||"}));
  EXPECT_EQ(fake_.qr_issued(), 3);
  // Each poll asked with the code current at the time.
  std::vector<std::string> tokens;
  for (auto& r : Requests("/ilink/bot/get_qrcode_status")) tokens.push_back(r.query);
  EXPECT_EQ(tokens, (std::vector<std::string>{"qrcode=qr-1", "qrcode=qr-1", "qrcode=qr-2", "qrcode=qr-2",
                                              "qrcode=qr-3"}));
  EXPECT_TRUE(Logged("info", "ilink QR expired, refreshing"));
  EXPECT_TRUE(Logged("info", "ilink bind confirmed"));
  // The token never reaches the log.
  for (auto& l : log_->Lines()) EXPECT_EQ(l.fields.dump().find(fake_.bot_token()), std::string::npos) << l.msg;

  // The bound client can message right away.
  EXPECT_TRUE(c->SendText(ctx_, "peer", "hi", "").ok());
}

TEST_F(ILinkClientTest, ThirdExpiryGivesUp) {
  auto c = Client::New(Opts());
  auto qr = c->GenerateQR(ctx_);
  ASSERT_TRUE(qr.ok());
  fake_.ScriptQR({{"expired"}, {"expired"}, {"expired"}, {"confirmed"}});
  int expired_calls = 0;
  auto res = c->WaitForBind(ctx_, *qr, [&](const QRStatus& s, const QRCode*, const std::string&) {
    expired_calls += s == "expired";
  });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "ilink: QR expired 3 times, giving up");
  EXPECT_EQ(fake_.qr_issued(), 3);
  EXPECT_EQ(expired_calls, 5);  // twice per refresh, once for the last
  EXPECT_FALSE(c->has_credentials());
}

TEST_F(ILinkClientTest, RedirectMovesLaterPollsToTheOtherDataCentre) {
  auto c = Client::New(Opts());
  auto qr = c->GenerateQR(ctx_);
  ASSERT_TRUE(qr.ok());
  QRStep redirect{"scaned_but_redirect", "redirect"};
  QRStep no_host{"scaned_but_redirect", ""};
  QRStep bad_host{"scaned_but_redirect", "evil.example/x?y"};
  fake_.ScriptQR({no_host, bad_host, {"scaned"}, redirect, {"wait"}, {"confirmed"}});
  std::vector<Seen> seen;
  auto res = c->WaitForBind(ctx_, *qr, [&](const QRStatus& s, const QRCode* q, const std::string& b) {
    seen.push_back({s, q ? q->token : "", b});
  });
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(fake_.qr_issued(), 1);  // not reissued
  std::vector<std::string> servers;
  for (auto& r : Requests("/ilink/bot/get_qrcode_status")) servers.push_back(r.server);
  EXPECT_EQ(servers, (std::vector<std::string>{"main", "main", "main", "main", "redirect", "redirect"}));
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[3].status, "scaned_but_redirect");
  EXPECT_EQ(seen[3].base, "");
  EXPECT_EQ(seen[4].status, "scaned_but_redirect");
  // A local (http) API base keeps its scheme; the real service is https.
  EXPECT_EQ(seen[4].base, fake_.redirect_base_url());
  EXPECT_TRUE(Logged("warn", "ilink scaned_but_redirect without redirect_host"));
  EXPECT_TRUE(Logged("warn", "ilink scaned_but_redirect with invalid redirect_host"));
  EXPECT_TRUE(Logged("info", "ilink IDC redirect"));
}

TEST_F(ILinkClientTest, BindRetriesFailedPollsAndReportsOddAnswers) {
  auto o = Opts();
  o.long_poll_timeout = 150ms;
  auto c = Client::New(o);
  auto qr = c->GenerateQR(ctx_);
  ASSERT_TRUE(qr.ok());
  QRStep slow{"wait"};
  slow.delay = 1s;  // outlasts the client's deadline
  QRStep failing{"wait"};
  failing.http_status = 502;
  QRStep no_bot;
  no_bot.raw = R"({"status":"confirmed","bot_token":"t","baseurl":"http://x"})";
  fake_.ScriptQR({slow, failing, {"weird"}, no_bot});
  auto res = c->WaitForBind(ctx_, *qr);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "ilink: confirmed status missing ilink_bot_id");
  EXPECT_TRUE(Logged("debug", "ilink QR poll timeout, will retry"));
  EXPECT_TRUE(Logged("warn", "ilink QR poll network error, retrying"));
  EXPECT_TRUE(Logged("warn", "ilink unknown QR status"));
}

TEST_F(ILinkClientTest, BindEndsAtItsDeadlineOrOnCancel) {
  auto o = Opts();
  o.bind_timeout = 300ms;
  fake_.SetQRHold(20ms);
  auto c = Client::New(o);
  auto qr = c->GenerateQR(ctx_);
  ASSERT_TRUE(qr.ok());
  auto res = c->WaitForBind(ctx_, *qr);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "ilink: bind timed out, please retry");

  // Cancelled from the status callback: the wait between polls ends at once.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto c2 = Client::New(Opts());
  auto res2 = c2->WaitForBind(ctx, *qr, [cancel = cancel](const QRStatus&, const QRCode*, const std::string&) {
    cancel();
  });
  ASSERT_FALSE(res2.ok());
  EXPECT_TRUE(res2.error().Is(base::Canceled())) << res2.error().message();

  auto res3 = c2->WaitForBind(ctx_, QRCode{});
  ASSERT_FALSE(res3.ok());
  EXPECT_EQ(res3.error().message(), "ilink: WaitForBind requires a non-nil QRCode");
}

TEST_F(ILinkClientTest, BaseURLPathIsKeptAndHTTPErrorsCarryTheBody) {
  auto o = Opts();
  o.api_base_url = fake_.api_base_url() + "/api";
  auto c = Client::New(o);
  auto qr = c->GenerateQR(ctx_);
  ASSERT_FALSE(qr.ok());
  const HTTPError* he = qr.error().As<HTTPError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->label, "get_bot_qrcode");
  EXPECT_EQ(he->status, 404);
  EXPECT_EQ(qr.error().message(), "ilink: get_bot_qrcode: ilink: get_bot_qrcode HTTP 404: " + he->body);
  EXPECT_NE(he->body.find("no such route"), std::string::npos);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/ilink/bot/get_bot_qrcode");
  EXPECT_EQ(reqs[0].query, "bot_type=3");

  o.api_base_url = "no scheme";
  auto bad = Client::New(o)->GenerateQR(ctx_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("ilink: get_bot_qrcode: ilink: parse base url \"no scheme/\": ", 0), 0u)
      << bad.error().message();

  fake_.FailQRIssue(500);
  auto failed = Client::New(Opts())->GenerateQR(ctx_);
  ASSERT_FALSE(failed.ok());
  ASSERT_NE(failed.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(failed.error().As<HTTPError>()->status, 500);
}

TEST_F(ILinkClientTest, HeadersOfGetAndPost) {
  auto c = Bound();
  ASSERT_TRUE(c->GenerateQR(ctx_).ok());
  ASSERT_TRUE(c->SendText(ctx_, "p", "a", "").ok());
  ASSERT_TRUE(c->SendText(ctx_, "p", "b", "").ok());
  auto get = Requests("/ilink/bot/get_bot_qrcode").at(0);
  EXPECT_EQ(get.Header("iLink-App-Id"), "bot");
  EXPECT_EQ(get.Header("iLink-App-ClientVersion"), "131335");
  EXPECT_EQ(get.Header("Authorization"), "");  // GETs carry no token
  auto posts = Requests("/ilink/bot/sendmessage");
  ASSERT_EQ(posts.size(), 2u);
  for (auto& p : posts) {
    EXPECT_EQ(p.Header("iLink-App-Id"), "bot");
    EXPECT_EQ(p.Header("iLink-App-ClientVersion"), "131335");
    EXPECT_EQ(p.Header("Content-Type"), "application/json");
    EXPECT_EQ(p.Header("AuthorizationType"), "ilink_bot_token");
    EXPECT_EQ(p.Header("Authorization"), "Bearer " + fake_.bot_token());
    EXPECT_EQ(p.Header("Content-Length"), std::to_string(p.body.size()));
    std::string dec;
    ASSERT_TRUE(Base64Decode(p.Header("X-WECHAT-UIN"), true, &dec));
    EXPECT_TRUE(std::regex_match(dec, std::regex("[0-9]{1,10}"))) << dec;
    auto body = base::ParseJSON(p.body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["base_info"], (base::Json{{"channel_version", "2.1.7"}}));
  }
  EXPECT_NE(posts[0].Header("X-WECHAT-UIN"), posts[1].Header("X-WECHAT-UIN"));

  auto o = Opts();
  o.app_id = "custom";
  o.channel_version = "3.4.5";
  auto c2 = Client::Restore({fake_.bot_token(), "", "", fake_.api_base_url()}, o);
  ASSERT_TRUE(c2->SendText(ctx_, "p", "c", "").ok());
  auto last = Requests("/ilink/bot/sendmessage").back();
  EXPECT_EQ(last.Header("iLink-App-Id"), "custom");
  EXPECT_EQ(last.Header("iLink-App-ClientVersion"), std::to_string(3 * 65536 + 4 * 256 + 5));
  EXPECT_NE(last.body.find(R"("base_info":{"channel_version":"3.4.5"})"), std::string::npos) << last.body;
}

TEST_F(ILinkClientTest, MessagingNeedsCredentials) {
  auto c = Client::New(Opts());
  EXPECT_TRUE(c->GetUpdates(ctx_, "").error().Is(ErrNoCredentials()));
  EXPECT_TRUE(c->SendText(ctx_, "p", "x", "").error().Is(ErrNoCredentials()));
  EXPECT_TRUE(c->SendTyping(ctx_, "p", "", true).Is(ErrNoCredentials()));
  EXPECT_TRUE(c->SendImage(ctx_, "p", "img", "").error().Is(ErrNoCredentials()));
  EXPECT_TRUE(c->SendFile(ctx_, "p", "f", "a.txt", "").error().Is(ErrNoCredentials()));
  EXPECT_EQ(ErrNoCredentials().message(), "ilink: client has no credentials, bind first");
  c->SetCredentials("tok", "", "", "");  // a token alone is not enough
  EXPECT_TRUE(c->GetUpdates(ctx_, "").error().Is(ErrNoCredentials()));
  c->SetCredentials("", "", "", fake_.api_base_url());  // empty values keep the old ones
  EXPECT_TRUE(c->has_credentials());
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(ILinkClientTest, UpdatesAreDecodedAndCursorsPassed) {
  auto c = Bound();
  fake_.PushMessage({{"seq", 7},
                     {"message_id", 9007199254740993LL},
                     {"from_user_id", "alice@im.wechat"},
                     {"context_token", "ctx-a"},
                     {"message_type", 1},
                     {"item_list",
                      {{{"type", 1},
                        {"msg_id", 12},
                        {"text_item", {{"text", "new text"}}},
                        {"ref_msg", {{"title", "T"}, {"message_item", {{"type", 1}, {"text_item", {{"text", "Q"}}}}}}}},
                       {{"type", 2},
                        {"image_item",
                         {{"media", {{"encrypt_query_param", "p"}, {"aes_key", "k"}, {"encrypt_type", 1}}},
                          {"url", "http://x/y"},
                          {"mid_size", 100}}}},
                       {{"type", 3}, {"voice_item", {{"text", "spoken"}, {"playtime", 3}}}},
                       {{"type", 4}, {"file_item", {{"file_name", "a.pdf"}, {"len", "12"}, {"md5", "m"}}}}}}});
  auto r = c->GetUpdates(ctx_, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->msgs.size(), 1u);
  EXPECT_EQ(r->get_updates_buf, "cursor-1");
  const WeixinMessage& m = r->msgs[0];
  EXPECT_EQ(m.seq, 7);
  EXPECT_EQ(m.message_id, 9007199254740993LL);  // exact beyond 2^53
  EXPECT_EQ(m.from_user_id, "alice@im.wechat");
  EXPECT_EQ(m.context_token, "ctx-a");
  ASSERT_EQ(m.item_list.size(), 4u);
  EXPECT_EQ(m.item_list[0].msg_id, "12");
  EXPECT_EQ(m.item_list[0].text_item->text, "new text");
  ASSERT_TRUE(m.item_list[0].ref_msg && m.item_list[0].ref_msg->message_item);
  EXPECT_EQ(m.item_list[0].ref_msg->title, "T");
  EXPECT_EQ(m.item_list[0].ref_msg->message_item->text_item->text, "Q");
  EXPECT_EQ(m.item_list[1].image_item->media->encrypt_query_param, "p");
  EXPECT_EQ(m.item_list[1].image_item->url, "http://x/y");
  EXPECT_EQ(m.item_list[2].voice_item->text, "spoken");
  EXPECT_EQ(m.item_list[3].file_item->len, "12");

  auto next = c->GetUpdates(ctx_, "cursor-1");  // nothing queued: the fake's hold ends the poll
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->msgs.empty());
  EXPECT_EQ(fake_.PollCursors(), (std::vector<std::string>{"", "cursor-1"}));
  auto body = base::ParseJSON(Requests("/ilink/bot/getupdates").at(0).body);
  EXPECT_EQ(body->dump(), R"({"base_info":{"channel_version":"2.1.7"},"get_updates_buf":""})");
}

TEST_F(ILinkClientTest, UpdateFailures) {
  auto o = Opts();
  o.long_poll_timeout = 100ms;
  auto c = Client::Restore({fake_.bot_token(), "", "", fake_.api_base_url()}, o);


  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {R"({"ret":0,"errcode":-14,"errmsg":"expired"})", "ilink: bot session timeout, re-login required: expired"},
      {R"({"ret":5,"errcode":-14})", "ilink: bot session timeout, re-login required: "},
      {R"({"ret":1,"errmsg":"x\"y"})", R"(ilink: getupdates ret=1 errcode=0 errmsg="x\"y")"},
      {R"({"ret":0,"errcode":7,"errmsg":"busy"})", R"(ilink: getupdates ret=0 errcode=7 errmsg="busy")"},
      {R"({"msgs":"nope"})", "ilink: unmarshal getupdates: "},
      {R"(not json)", "ilink: unmarshal getupdates: invalid JSON"},
  };
  for (const Case& cs : cases) {
    fake_.PushRawUpdates(cs.raw);
    auto r = c->GetUpdates(ctx_, "c");
    ASSERT_FALSE(r.ok()) << cs.raw;
    EXPECT_EQ(r.error().message().rfind(cs.want, 0), 0u) << r.error().message();
    EXPECT_EQ(IsBotSessionTimeout(r.error()), cs.want.find("session timeout") != std::string::npos) << cs.raw;
  }

  // An undecodable message is left out (and logged); the rest of its batch
  // and the new cursor still arrive, so later messages are not held up.
  fake_.PushRawUpdates(
      R"({"ret":0,"get_updates_buf":"next","msgs":[{"message_id":1,"from_user_id":"a"},)"
      R"({"message_id":"not a number"},7,{"message_id":3,"from_user_id":"b"}]})");
  auto partial = c->GetUpdates(ctx_, "c");
  ASSERT_TRUE(partial.ok()) << partial.error().message();
  ASSERT_EQ(partial->msgs.size(), 2u);
  EXPECT_EQ(partial->msgs[1].from_user_id, "b");
  EXPECT_EQ(partial->get_updates_buf, "next");
  EXPECT_EQ(partial->dropped.size(), 2u);
  EXPECT_TRUE(Logged("warn", "ilink getupdates: dropped an undecodable message"));

  // The client's own deadline is an empty round with the same cursor (last:
  // the fake's handler keeps holding the abandoned poll until it stops).
  fake_.SetUpdateHold(2s);
  auto timed = c->GetUpdates(ctx_, "keep");
  ASSERT_TRUE(timed.ok()) << timed.error().message();
  EXPECT_TRUE(timed->msgs.empty());
  EXPECT_EQ(timed->get_updates_buf, "keep");
  EXPECT_TRUE(Logged("debug", "ilink getupdates long-poll timed out, retrying"));

  fake_.ExpireSession();
  auto expired = c->GetUpdates(ctx_, "c");
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(expired.error().Is(ErrBotSessionTimeout()));

  auto wrong = Client::Restore({"other-token", "", "", fake_.api_base_url()}, o)->GetUpdates(ctx_, "");
  ASSERT_FALSE(wrong.ok());
  ASSERT_NE(wrong.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(wrong.error().As<HTTPError>()->status, 401);
  EXPECT_EQ(wrong.error().message().rfind("ilink: getupdates HTTP 401: ", 0), 0u);
  EXPECT_EQ(wrong.error().message().find("other-token"), std::string::npos);

  auto down = Client::Restore({"t", "", "", "http://127.0.0.1:1"}, o)->GetUpdates(ctx_, "");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message().rfind("ilink: getupdates transport error: ", 0), 0u) << down.error().message();
}

TEST_F(ILinkClientTest, SendTextBuildsTheMessage) {
  auto c = Bound();
  auto id = c->SendText(ctx_, "bob@im.wechat", "你好", "ctx-b");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_TRUE(std::regex_match(*id, std::regex("orlix-wechat-[0-9a-f]{24}"))) << *id;
  auto id2 = c->SendText(ctx_, "bob@im.wechat", "", "");
  ASSERT_TRUE(id2.ok());
  EXPECT_NE(*id, *id2);
  auto sent = fake_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].msg.dump(),
            base::Json({{"to_user_id", "bob@im.wechat"},
                        {"client_id", *id},
                        {"message_type", 2},
                        {"message_state", 2},
                        {"item_list", {{{"type", 1}, {"text_item", {{"text", "你好"}}}}}},
                        {"context_token", "ctx-b"}})
                .dump());
  EXPECT_FALSE(sent[1].msg.contains("item_list"));
  EXPECT_FALSE(sent[1].msg.contains("context_token"));

  auto empty = c->SendText(ctx_, "", "x", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "ilink: SendText: PeerUserID required");
  fake_.FailSends(500);
  auto failed = c->SendText(ctx_, "bob", "x", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("ilink: sendmessage HTTP 500: ", 0), 0u);

  // A refusal in the answer body is a failure too, with the platform's text;
  // -14 is the expired session.
  fake_.RefuseSends(-2, "frequency limit");
  auto refused = c->SendText(ctx_, "bob", "x", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "ilink: sendmessage ret=-2 errcode=-2 errmsg=\"frequency limit\"");
  fake_.RefuseSends(-14, "session timeout");
  auto expired = c->SendText(ctx_, "bob", "x", "");
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(IsBotSessionTimeout(expired.error())) << expired.error().message();
  EXPECT_EQ(fake_.Sent().size(), 2u);
  ASSERT_TRUE(c->SendText(ctx_, "bob", "again", "").ok());
}

TEST_F(ILinkClientTest, TypingTicketsAreCachedPerPeerUntilAPostFails) {
  auto c = Bound();
  ASSERT_FALSE(c->SendTyping(ctx_, "alice", "ctx-a", true));
  ASSERT_FALSE(c->SendTyping(ctx_, "alice", "ctx-a", false));
  ASSERT_FALSE(c->SendTyping(ctx_, "bob", "", true));
  EXPECT_EQ(fake_.tickets_issued(), 2);
  auto t = fake_.Typing();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].ticket, "ticket-alice-1");
  EXPECT_EQ(t[0].status, 1);
  EXPECT_EQ(t[1].ticket, "ticket-alice-1");
  EXPECT_EQ(t[1].status, 2);
  EXPECT_EQ(t[2].ticket, "ticket-bob-2");
  auto cfg = base::ParseJSON(Requests("/ilink/bot/getconfig").at(0).body);
  EXPECT_EQ((*cfg)["context_token"], "ctx-a");
  EXPECT_FALSE(base::ParseJSON(Requests("/ilink/bot/getconfig").at(1).body)->contains("context_token"));

  // The platform drops the tickets: one failure, then a fresh ticket.
  fake_.InvalidateTickets();
  base::Error e = c->SendTyping(ctx_, "alice", "", true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("ilink: sendtyping HTTP 400: ", 0), 0u) << e.message();
  ASSERT_FALSE(c->SendTyping(ctx_, "alice", "", true));
  EXPECT_EQ(fake_.Typing().back().ticket, "ticket-alice-3");

  EXPECT_EQ(c->SendTyping(ctx_, "", "", true).message(), "ilink: SendTyping: peerUserID required");
}

TEST_F(ILinkClientTest, SharedByConcurrentSendersWhileCredentialsChange) {
  auto c = Bound();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; j++) {
        std::string peer = "p" + std::to_string((i + j) % 3);
        if (!c->SendText(ctx_, peer, "m", "").ok()) failures++;
        if (c->SendTyping(ctx_, peer, "", true)) failures++;
      }
    });
  }
  threads.emplace_back([&] {
    for (int j = 0; j < 20; j++) c->SetCredentials(fake_.bot_token(), "", "", fake_.api_base_url());
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake_.Sent().size(), 20u);
  std::set<std::string> ids;
  for (auto& s : fake_.Sent()) ids.insert(s.client_id);
  EXPECT_EQ(ids.size(), 20u);
}

}  // namespace
}  // namespace parleyd::ilink
