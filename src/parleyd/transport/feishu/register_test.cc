// Registration against the local accounts fake, on a clock that moves only
// when the polling waits.
#include "parleyd/transport/feishu/register.h"


#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/fake_feishu_accounts/fake_feishu_accounts.h"

namespace parleyd::feishu {
namespace {

using fake_feishu_accounts::FakeAccounts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A clock whose Sleep returns at once and moves the time on; it records
// every wait.
class SteppingClock : public base::TimeSource {
 public:
  base::Clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  base::SysTime WallNow() override { return base::SysTime{}; }
  base::Error Sleep(const base::Ctx& ctx, base::Clock::duration d) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (ctx->Done()) return ctx->Err();
    waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    now_ += d;
    return base::Error();
  }
  std::vector<std::chrono::seconds> waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  base::Clock::time_point now_ = base::Clock::now();
  std::vector<std::chrono::seconds> waits_;
};

std::map<std::string, std::vector<std::string>> queryOf(const std::string& link) {
  std::map<std::string, std::vector<std::string>> out;
  const size_t q = link.find('?');
  if (q == std::string::npos) return out;
  std::string rest = link.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string part = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = part.find('=');
    std::string v = part.substr(eq + 1), dec;
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i] == '%') {
        dec.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        dec.push_back(v[i] == '+' ? ' ' : v[i]);
      }
    }
    out[part.substr(0, eq)].push_back(dec);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(feishu_.Start());
    ASSERT_FALSE(lark_.Start());
  }
  RegisterOptions Options() {
    RegisterOptions o = GatewayRegisterOptions();
    o.AccountsBaseURL = feishu_.base_url();
    o.LarkAccountsBaseURL = lark_.base_url();
    o.Clock = clock_;
    o.OnQRCode = [this](const std::string& link, int64_t lifetime) {
      links_.push_back(link);
      lifetimes_.push_back(lifetime);
    };
    o.OnStatus = [this](const std::string& s) { statuses_.push_back(s); };
    return o;
  }

  FakeAccounts feishu_, lark_;
  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
  std::vector<std::string> links_;
  std::vector<int64_t> lifetimes_;
  std::vector<std::string> statuses_;
};

TEST_F(RegisterTest, LinkCarriesTheAppRequestAndTheConfirmationReturnsCredentials) {
  feishu_.SetBegin(5, 0);
  feishu_.QueueConfirm("cli_new", "s3cret", "ou_me", "feishu");
  auto r = Register(base::Background(), Options());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->AppID, "cli_new");
  EXPECT_EQ(r->AppSecret, "s3cret");
  EXPECT_EQ(r->OpenID, "ou_me");
  EXPECT_EQ(r->TenantBrand, "feishu");
  // A lifetime below 1 s means 600 s.
  EXPECT_THAT(lifetimes_, ElementsAre(600));
  ASSERT_EQ(links_.size(), 1u);
  EXPECT_EQ(links_[0].rfind(feishu_.base_url() + "/page/launcher?", 0), 0u) << links_[0];
  auto q = queryOf(links_[0]);
  EXPECT_THAT(q["user_code"], ElementsAre("UC-1"));  // the service's own query stays
  EXPECT_THAT(q["flow"], ElementsAre("x"));
  EXPECT_THAT(q["from"], ElementsAre("sdk"));
  EXPECT_THAT(q["tp"], ElementsAre("sdk"));
  EXPECT_THAT(q["source"], ElementsAre("orlix-parleyd"));
  EXPECT_THAT(q["name"], ElementsAre("Orlix"));
  EXPECT_THAT(q["desc"], ElementsAre("Orlix 编程助手，在飞书私聊里直接和你的项目对话。"));
  EXPECT_THAT(q["createOnly"], ElementsAre("true"));
  EXPECT_EQ(q.count("avatar"), 0u);
  EXPECT_EQ(q.count("clientID"), 0u);
  ASSERT_EQ(q["addons"].size(), 1u);
  EXPECT_EQ(fake_feishu_accounts::DecodeAddons(q["addons"][0]),
            R"({"scopes":{"tenant":["im:message","im:message:send_as_bot","im:message.p2p_msg:readonly","im:resource",)"
            R"("cardkit:card:write","application:application:patch"]},"events":{"items":{"tenant":)"
            R"(["im.message.receive_v1"]}}})");
  // Keys of the link in sorted order.
  std::vector<std::string> keys;
  const std::string query = links_[0].substr(links_[0].find('?') + 1);
  for (size_t pos = 0; pos < query.size();) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    keys.push_back(query.substr(pos, query.find('=', pos) - pos));
    pos = amp + 1;
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << query;
  // The begin request: a sorted form.
  auto begins = feishu_.Calls("begin");
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(begins[0].raw_body,
            "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id");
  auto polls = feishu_.Calls("poll");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].raw_body, "action=poll&device_code=DEV-CODE-1");
  // The first poll goes at once.
  EXPECT_THAT(clock_->waits(), ElementsAre(0s));
}

TEST_F(RegisterTest, SlowDownLengthensTheIntervalByTheStep) {
  feishu_.SetBegin(5, 600);
  feishu_.QueuePollError("authorization_pending");
  feishu_.QueuePollError("slow_down");
  feishu_.QueuePollError("slow_down");
  feishu_.QueueConfirm("cli_a", "sec", "ou_1", "feishu");
  auto r = Register(base::Background(), Options());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(clock_->waits(), ElementsAre(0s, 5s, 10s, 15s));
  EXPECT_THAT(statuses_, ElementsAre("polling", "slow_down", "slow_down"));
}

TEST_F(RegisterTest, LarkTenantSwitchesTheHostOnceAndAtOnce) {
  feishu_.SetBegin(5, 600);
  // The Feishu host names a Lark tenant (its credentials are not used).
  feishu_.QueueConfirm("cli_wrong", "wrong", "ou_x", "lark");
  lark_.SetDeviceCode(feishu_.device_code());
  lark_.QueuePoll(base::Json{{"error", "authorization_pending"}, {"user_info", {{"tenant_brand", "lark"}}}});
  lark_.QueueConfirm("cli_lark", "lsec", "ou_l", "lark");
  auto r = Register(base::Background(), Options());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->AppID, "cli_lark");
  EXPECT_EQ(r->TenantBrand, "lark");
  EXPECT_EQ(feishu_.Calls("poll").size(), 1u);
  EXPECT_EQ(lark_.Calls("poll").size(), 2u);
  EXPECT_EQ(lark_.Calls("begin").size(), 0u);
  EXPECT_THAT(clock_->waits(), ElementsAre(0s, 0s, 5s));
  EXPECT_THAT(statuses_, ElementsAre("domain_switched", "polling"));
}

TEST_F(RegisterTest, LarkHostDefaultsToTheGivenAccountsHost) {
  feishu_.QueueConfirm("cli_wrong", "wrong", "ou_x", "lark");
  feishu_.QueueConfirm("cli_same", "s", "ou_y", "lark");
  RegisterOptions o = Options();
  o.LarkAccountsBaseURL.clear();
  auto r = Register(base::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->AppID, "cli_same");
  EXPECT_EQ(feishu_.Calls("poll").size(), 2u);
}

TEST_F(RegisterTest, EndsWithTheServiceOrTheDeadline) {
  struct Case {
    const char* name;
    std::function<void(FakeAccounts&)> script;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"denied", [](FakeAccounts& f) { f.QueuePollError("access_denied", "user said no"); }, "access_denied",
       "access_denied: user said no"},
      {"expired by the service", [](FakeAccounts& f) { f.QueuePollError("expired_token"); }, "expired_token",
       "expired_token"},
      // 12 s to live, 5 s apart: polls at 0, 5 and 10 s; the next would be late.
      {"expired by the deadline", [](FakeAccounts& f) { f.SetBegin(5, 12); }, "expired_token",
       "expired_token: 二维码已过期，请重新扫码"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccounts accounts;
    ASSERT_FALSE(accounts.Start());
    c.script(accounts);
    RegisterOptions o = Options();
    o.AccountsBaseURL = accounts.base_url();
    auto r = Register(base::Background(), o);
    ASSERT_FALSE(r.ok());
    const RegisterError* re = AsRegisterError(r.error());
    ASSERT_NE(re, nullptr) << r.error().message();
    EXPECT_EQ(re->Code, c.code);
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_THAT(clock_->waits().back(), 5s);
}

TEST_F(RegisterTest, BeginFailures) {
  RegisterOptions o = Options();
  feishu_.FailBegin("invalid_client", "bad archetype");
  auto r = Register(base::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid_client: bad archetype");
  ASSERT_NE(AsRegisterError(r.error()), nullptr);

  feishu_.GarbageBegin(502);
  r = Register(base::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "feishu register: begin: unexpected response (HTTP 502)");

  feishu_.SetVerificationURI("");
  feishu_.SetDeviceCode("");
  r = Register(base::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "feishu register: platform returned no device code");

  o.OnQRCode = nullptr;
  r = Register(base::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "feishu register: OnQRCode is required");
  EXPECT_TRUE(links_.empty());
}

TEST_F(RegisterTest, SevenAvatarsFailBeforeAnyLinkIsShown) {
  RegisterOptions o = Options();
  o.Preset->Avatar = {"a1", "a2", "a3", "a4", "a5", "a6", "a7"};
  auto r = Register(base::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "feishu register: at most 6 avatars, got 7");
  EXPECT_TRUE(links_.empty());
  EXPECT_TRUE(feishu_.Calls("poll").empty());

  o.Preset->Avatar = {"a1", "", "a3"};
  o.ClientID = "cid";
  auto link = buildRegisterQRURL("https://x.test/p?b=1", o);
  ASSERT_TRUE(link.ok());
  EXPECT_THAT(queryOf(*link)["avatar"], ElementsAre("a1", "a3"));
  EXPECT_THAT(queryOf(*link)["clientID"], ElementsAre("cid"));
}

TEST_F(RegisterTest, CancelEndsThePolling) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RegisterOptions o = Options();
  o.OnStatus = [&, cancel = cancel](const std::string&) { cancel(); };
  auto r = Register(ctx, o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().message();
}

TEST(RegisterPieces, AuthBaseURL) {
  EXPECT_EQ(authBaseURL("accounts.example.cn"), "https://accounts.example.cn");
  EXPECT_EQ(authBaseURL("accounts.example.cn/"), "https://accounts.example.cn/");
  EXPECT_EQ(authBaseURL("https://accounts.example.cn/"), "https://accounts.example.cn");
  EXPECT_EQ(authBaseURL("http://127.0.0.1:9"), "http://127.0.0.1:9");
}

TEST(RegisterPieces, FormAndAddons) {
  EXPECT_EQ(encodeForm({{"b", "x y"}, {"a", "1&2=3"}, {"b", "é"}}), "a=1%262%3D3&b=x+y&b=%C3%A9");
  RegisterAddons a;
  a.Preset = false;
  a.Callbacks = RegisterCallbacks{};
  a.Events = RegisterEvents{};
  EXPECT_EQ(encodeAddons(a), R"({"preset":false,"events":{},"callbacks":{}})");
  EXPECT_EQ(encodeAddons(RegisterAddons{}), "{}");
}

TEST(RegisterPieces, ParseFailure) {
  auto link = buildRegisterQRURL("https://x.test/\x01p", RegisterOptions{});
  ASSERT_FALSE(link.ok());
  EXPECT_THAT(link.error().message(), HasSubstr("feishu register: parse verification uri: "));
}

}  // namespace
}  // namespace parleyd::feishu
