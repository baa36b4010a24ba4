// Tests of the admission rule (one table over every channel's variants), the
// pairing store (codes, limits, expiry, approvals across store instances,
// file mode, a corrupt file) and the gate (one reply per request).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "parleyd/pairing/admission.h"
#include "parleyd/pairing/gate.h"
#include "parleyd/pairing/store.h"
#include "testing/capture_logger/capture_logger.h"

namespace parleyd::pairing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// ---- admission ---------------------------------------------------------------

struct AdmissionCase {
  const char* name;
  Facts facts;
  Verdict want;
};

// Each row is how a channel describes one kind of sender.
TEST(AdmissionTest, EveryChannelsRule) {
  const Facts dm{.direct = true};
  auto with = [](Facts f, auto change) {
    change(f);
    return f;
  };
  const AdmissionCase cases[] = {
      // Every channel: nobody by default.
      {"stranger in a one-to-one chat is offered pairing", dm, Verdict::kPair},
      {"stranger in a group is refused", Facts{}, Verdict::kRefuse},
      {"stranger pressing a button is refused", Facts{.direct = false}, Verdict::kRefuse},
      {"approved sender, one-to-one", with(dm, [](Facts& f) { f.approved = true; }), Verdict::kAdmit},
      {"approved sender in a group", Facts{.approved = true}, Verdict::kAdmit},
      {"allowAll, one-to-one", with(dm, [](Facts& f) { f.allow_all = true; }), Verdict::kAdmit},
      {"allowAll in a group", Facts{.allow_all = true}, Verdict::kAdmit},
      // Telegram, Signal, iMessage, Slack and Discord user lists.
      {"listed user, one-to-one", with(dm, [](Facts& f) { f.users_restricted = f.user_listed = true; }),
       Verdict::kAdmit},
      {"listed user in a group", Facts{.users_restricted = true, .user_listed = true}, Verdict::kAdmit},
      {"unlisted user with a list: refused, no code",
       with(dm, [](Facts& f) { f.users_restricted = true; }), Verdict::kRefuse},
      {"a list outranks an old approval",
       with(dm, [](Facts& f) { f.users_restricted = f.approved = true; }), Verdict::kRefuse},
      {"a list outranks allowAll", with(dm, [](Facts& f) { f.users_restricted = f.allow_all = true; }),
       Verdict::kRefuse},
      // Signal (own number), WeChat (ilink_user_id of the bind), Feishu (the
      // registering open_id): the owner, whatever the lists say.
      {"owner, one-to-one", with(dm, [](Facts& f) { f.owner = true; }), Verdict::kAdmit},
      {"owner outside a user list", with(dm, [](Facts& f) { f.owner = f.users_restricted = true; }),
       Verdict::kAdmit},
      {"owner in a group", Facts{.owner = true}, Verdict::kAdmit},
      // Slack channels and Discord guilds.
      {"mention in a listed channel or guild", Facts{.places_restricted = true, .place_listed = true},
       Verdict::kAdmit},
      {"mention in an unlisted channel or guild", Facts{.approved = true, .places_restricted = true},
       Verdict::kRefuse},
      {"mention in a listed place by a user outside the user list",
       Facts{.users_restricted = true, .places_restricted = true, .place_listed = true}, Verdict::kRefuse},
      {"mention in a listed place by a listed user",
       Facts{.users_restricted = true, .user_listed = true, .places_restricted = true, .place_listed = true},
       Verdict::kAdmit},
      {"mention without any list by a stranger", Facts{}, Verdict::kRefuse},
      // Discord direct messages: the guild list does not apply (the channel
      // leaves places unset), so a stranger pairs.
      {"Discord DM with a guild list only", dm, Verdict::kPair},
      // Slack direct messages: the channel list covers DM channels too.
      {"Slack DM outside a channel list", with(dm, [](Facts& f) { f.places_restricted = true; }),
       Verdict::kRefuse},
      {"Slack DM channel on the channel list",
       with(dm, [](Facts& f) { f.places_restricted = f.place_listed = true; }), Verdict::kAdmit},
  };
  for (const auto& c : cases) EXPECT_EQ(VerdictName(Decide(c.facts)), std::string(VerdictName(c.want))) << c.name;
}

// ---- codes ---------------------------------------------------------------------

TEST(CodeTest, EightCharactersOfTheAlphabetWithoutBias) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    auto c = NewCode();
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_EQ(c->size(), kCodeLength);
    for (char ch : *c) EXPECT_NE(kCodeAlphabet.find(ch), std::string_view::npos) << *c;
    seen.insert(*c);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Each byte picks one letter: byte b gives alphabet[b % 32]; all 256 bytes
  // are usable, so every letter is equally likely.
  uint8_t next = 0;
  auto counting = [&](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = next++;
    return base::Error();
  };
  std::map<char, int> counts;
  for (int i = 0; i < 32; i++) {
    auto c = NewCode(counting);
    ASSERT_TRUE(c.ok());
    for (char ch : *c) counts[ch]++;
  }
  EXPECT_EQ(counts.size(), 32u);
  for (auto [ch, n] : counts) EXPECT_EQ(n, 8) << ch;
  // A failing source is an error, never a weak code.
  auto broken = NewCode([](uint8_t*, size_t) { return base::Error::New("no entropy"); });
  EXPECT_FALSE(broken.ok());
}

// ---- store ---------------------------------------------------------------------

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("pairing-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "sub" / "pairing.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::shared_ptr<Store> Open() { return std::make_shared<Store>(path_, log_, clock_); }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<fakes::CaptureLogger> log_ = std::make_shared<fakes::CaptureLogger>();
  std::shared_ptr<base::FakeTime> clock_ = std::make_shared<base::FakeTime>();
};

TEST_F(StoreTest, RequestsApprovalsAndRevocationsAcrossInstances) {
  auto gateway = Open();
  auto cli = Open();  // another process's view of the same file
  std::string code;
  auto r = gateway->Request("telegram", "42", "42", &code);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, Store::Outcome::kCreated);
  EXPECT_EQ(code.size(), kCodeLength);
  struct ::stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same sender again: still pending, no new code.
  std::string again;
  EXPECT_EQ(*gateway->Request("telegram", "42", "42", &again), Store::Outcome::kPending);
  EXPECT_TRUE(again.empty());
  EXPECT_FALSE(gateway->IsApproved("telegram", "42"));

  // Approve through the other instance, in lower case.
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto a = cli->Approve(lower);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->channel, "telegram");
  EXPECT_EQ(a->user_id, "42");
  EXPECT_TRUE(gateway->IsApproved("telegram", "42"));
  EXPECT_FALSE(gateway->IsApproved("signal", "42")) << "approvals are per channel";
  // A code is good once.
  auto twice = cli->Approve(code);
  ASSERT_FALSE(twice.ok());
  EXPECT_THAT(twice.error().message(), HasSubstr(code));

  auto list = cli->List();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->pending.empty());
  ASSERT_EQ(list->approved.size(), 1u);

  ASSERT_FALSE(cli->Revoke("telegram", "42"));
  EXPECT_FALSE(gateway->IsApproved("telegram", "42"));
  base::Error unknown = cli->Revoke("telegram", "42");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.message(), "telegram 42 is not approved");
}

TEST_F(StoreTest, ThreePendingPerChannelAndAnHourToLive) {
  auto s = Open();
  std::string c1, c2, c3, c4;
  EXPECT_EQ(*s->Request("wechat", "a", "a", &c1), Store::Outcome::kCreated);
  EXPECT_EQ(*s->Request("wechat", "b", "b", &c2), Store::Outcome::kCreated);
  EXPECT_EQ(*s->Request("wechat", "c", "c", &c3), Store::Outcome::kCreated);
  EXPECT_EQ(*s->Request("wechat", "d", "d", &c4), Store::Outcome::kLimit);
  EXPECT_TRUE(c4.empty());
  EXPECT_EQ(std::set<std::string>({c1, c2, c3}).size(), 3u);
  // Other channels have limits of their own.
  EXPECT_EQ(*s->Request("signal", "d", "d", &c4), Store::Outcome::kCreated);

  clock_->Advance(std::chrono::minutes(59));
  EXPECT_EQ(*s->Request("wechat", "d", "d", &c4), Store::Outcome::kLimit);
  clock_->Advance(std::chrono::minutes(1));
  // An hour on, the requests are gone: their codes no longer approve, and
  // the senders may ask again.
  auto expired = s->Approve(c1);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message(), "pairing code \"" + c1 + "\" is unknown or expired");
  std::string fresh;
  EXPECT_EQ(*s->Request("wechat", "a", "a", &fresh), Store::Outcome::kCreated);
  EXPECT_NE(fresh, c1);
  auto list = s->List();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->pending.size(), 1u);
}

TEST_F(StoreTest, ACorruptStoreIsKeptAsideLoggedOnceAndApprovesNobody) {
  ASSERT_FALSE(base::MakeDirs((dir_ / "sub").string(), 0700));
  const std::string junk = R"({"approved":[{"channel":"telegram","userId":"42"}],)";  // cut short
  ASSERT_FALSE(base::WriteFileAtomic(path_, junk));
  auto s = Open();
  EXPECT_FALSE(s->IsApproved("telegram", "42"));
  EXPECT_FALSE(s->IsApproved("telegram", "42"));
  // Kept aside, byte for byte, and reported once.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir_ / "sub")) {
    if (e.path().filename().string().rfind("pairing.json.corrupt-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*base::ReadFile(aside[0].string()), junk);
  EXPECT_EQ(log_->At("error").size(), 1u);
  // The store starts over: new requests work.
  std::string code;
  EXPECT_EQ(*s->Request("telegram", "7", "7", &code), Store::Outcome::kCreated);
  EXPECT_EQ(*base::ReadFile(aside[0].string()), junk);

  // A store whose entries have wrong types is unreadable too.
  ASSERT_FALSE(base::WriteFileAtomic(path_, R"({"approved":[{"channel":"telegram","userId":42}]})"));
  auto other = Open();
  EXPECT_FALSE(other->IsApproved("telegram", "42"));
  EXPECT_EQ(log_->At("error").size(), 2u);
}

// ---- gate ------------------------------------------------------------------------

class GateTest : public StoreTest {
 protected:
  bool Send(Gate& g, const std::string& user, Facts f = Facts{.direct = true}) {
    return g.Admit({"telegram", user, "chat-" + user}, f, [&](const std::string& text) {
      replies_.push_back({user, text});
      return base::Error();
    });
  }
  std::vector<std::pair<std::string, std::string>> replies_;
};

TEST_F(GateTest, AStrangerGetsOneCodeAndIsAdmittedOnceApproved) {
  Gate gate(Open(), log_);
  EXPECT_FALSE(Send(gate, "42"));
  EXPECT_FALSE(Send(gate, "42"));
  EXPECT_FALSE(Send(gate, "42", Facts{}));  // in a group: nothing at all
  ASSERT_EQ(replies_.size(), 1u);
  auto snap = gate.store()->List();
  ASSERT_EQ(snap->pending.size(), 1u);
  const std::string code = snap->pending[0].code;
  EXPECT_EQ(snap->pending[0].chat_id, "chat-42");
  EXPECT_EQ(replies_[0].second,
            "你还没有获得授权。配对码：" + code + "\n请让这台电脑的主人运行：parleyd pairing approve " + code);
  auto warns = log_->At("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].msg, "pairing requested");
  EXPECT_EQ(warns[0].fields,
            (base::Json{{"channel", "telegram"}, {"userId", "42"}, {"chatId", "chat-42"}, {"code", code}}));

  ASSERT_TRUE(Open()->Approve(code).ok());
  EXPECT_TRUE(Send(gate, "42"));
  EXPECT_TRUE(Send(gate, "42", Facts{}));  // approved senders are heard in groups too
  ASSERT_FALSE(Open()->Revoke("telegram", "42"));
  EXPECT_FALSE(Send(gate, "42", Facts{}));
  EXPECT_EQ(replies_.size(), 1u);
}

TEST_F(GateTest, FourStrangersGetThreeCodesAndOneLimitWarning) {
  Gate gate(Open(), log_);
  for (const char* u : {"1", "2", "3", "4"}) EXPECT_FALSE(Send(gate, u));
  EXPECT_FALSE(Send(gate, "4"));
  ASSERT_EQ(replies_.size(), 3u);
  int limits = 0;
  for (const auto& l : log_->At("warn")) {
    if (l.msg == "pairing request limit reached") {
      limits++;
      EXPECT_EQ(l.fields["userId"], "4");
    }
  }
  EXPECT_EQ(limits, 1);
}

TEST_F(GateTest, WithoutAStoreOnlyTheFactsAdmit) {
  EXPECT_FALSE(Admit(nullptr, {"telegram", "1", "1"}, Facts{.direct = true}, nullptr));
  EXPECT_TRUE(Admit(nullptr, {"telegram", "1", "1"}, Facts{.allow_all = true}, nullptr));
  EXPECT_TRUE(Admit(nullptr, {"signal", "+1", "+1"}, Facts{.owner = true}, nullptr));
}

}  // namespace
}  // namespace parleyd::pairing
