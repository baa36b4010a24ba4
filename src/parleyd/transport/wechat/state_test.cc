#include "parleyd/transport/wechat/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "parleyd/transport/wechat/quota.h"

namespace parleyd::wechat {
namespace {

namespace fs = std::filesystem;

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wechat-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "sub" / "wechat.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read() {
    auto c = base::ReadFile(path_);
    return c.ok() ? *c : std::string();
  }
  void Write(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    ASSERT_FALSE(base::WriteFileAtomic(path_, text));
  }
  static ilink::Credentials Creds(const std::string& tag) {
    ilink::Credentials c;
    c.bot_token = "tok-" + tag;
    c.ilink_bot_id = "bot-" + tag;
    c.ilink_user_id = "user-" + tag;
    c.base_url = "https://ilink.example/" + tag;
    return c;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(StateStoreTest, FileHasExactLayoutModesAndSortedTokens) {
  auto s = stateStore::Open(path_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE((*s)->HasCredentials());
  EXPECT_FALSE(fs::exists(path_));  // opening writes nothing
  ASSERT_FALSE((*s)->SetCredentials(Creds("a")));
  const uint64_t gen = (*s)->Generation();
  ASSERT_FALSE((*s)->SetContextToken("zed", "t<z>", gen));
  ASSERT_FALSE((*s)->SetContextToken("amy", "t-a", gen));
  ASSERT_FALSE((*s)->SetCursor("cur&1", gen));
  EXPECT_EQ(Read(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"credentials\": {\n"
            "    \"bot_token\": \"tok-a\",\n"
            "    \"ilink_bot_id\": \"bot-a\",\n"
            "    \"ilink_user_id\": \"user-a\",\n"
            "    \"base_url\": \"https://ilink.example/a\"\n"
            "  },\n"
            "  \"get_updates_buf\": \"cur\\u00261\",\n"
            "  \"context_tokens\": {\n"
            "    \"amy\": \"t-a\",\n"
            "    \"zed\": \"t\\u003cz\\u003e\"\n"
            "  }\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists((*s)->tempPath()));
  EXPECT_EQ((*s)->tempPath(), path_ + "." + std::to_string(::getpid()) + ".tmp");
}

TEST_F(StateStoreTest, ReadsOlderFilesAndRefusesBrokenOnes) {
  // No context_tokens, another version, a user ID left empty.
  Write(R"({"version":7,"credentials":{"bot_token":"t","ilink_bot_id":"b","base_url":"u"},"get_updates_buf":"c"})");
  {
    auto s = stateStore::Open(path_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE((*s)->HasCredentials());
    EXPECT_EQ((*s)->Cursor(), "c");
    EXPECT_EQ((*s)->ContextToken("p"), "");
    ASSERT_FALSE((*s)->SetContextToken("p", "tok", (*s)->Generation()));
    EXPECT_NE(Read().find("\"version\": 1,"), std::string::npos);
  }
  Write(R"({"context_tokens":null})");
  {
    auto s = stateStore::Open(path_);
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE((*s)->HasCredentials());
  }
  Write("{not json");
  auto bad = stateStore::Open(path_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("wechat: parse state " + path_ + ": ", 0), 0u) << bad.error().message();
  Write(R"({"credentials":{"bot_token":5}})");
  EXPECT_FALSE(stateStore::Open(path_).ok());
}

TEST_F(StateStoreTest, WritesHappenOnlyOnChange) {
  auto s = *stateStore::Open(path_);
  ASSERT_FALSE(s->SetCredentials(Creds("a")));
  const uint64_t gen = s->Generation();
  ASSERT_FALSE(s->SetCursor("c1", gen));
  fs::remove(path_);
  ASSERT_FALSE(s->SetCursor("c1", gen));
  ASSERT_FALSE(s->SetContextToken("", "t", gen));
  ASSERT_FALSE(s->SetContextToken("p", "", gen));
  EXPECT_FALSE(fs::exists(path_));  // nothing changed, nothing written
  ASSERT_FALSE(s->SetContextToken("p", "t", gen));
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(StateStoreTest, OneStorePerPathInTheProcess) {
  auto a = *stateStore::Open(path_);
  // Another spelling of the same path reaches the same store.
  auto b = *stateStore::Open((dir_ / "sub" / "." / "wechat.json").string());
  EXPECT_EQ(a.get(), b.get());
  ASSERT_FALSE(a->SetCredentials(Creds("a")));
  EXPECT_TRUE(b->HasCredentials());
  a.reset();
  b.reset();
  // Nobody holds it: the next Open reads the file again.
  Write(R"({"credentials":{"bot_token":"t2","ilink_bot_id":"b2","base_url":"u2"}})");
  auto c = *stateStore::Open(path_);
  EXPECT_EQ(c->Credentials().bot_token, "t2");
}

// The fault this store exists to prevent: a transport keeps writing its cursor
// and context tokens after a logout cleared the file (or after a new bind),
// which used to write the old credentials back.
TEST_F(StateStoreTest, HandledMessagesOfTheCurrentBatchAreKeptUntilItIsFinished) {
  auto s = *stateStore::Open(path_);
  ASSERT_FALSE(s->SetCredentials(Creds("a")));
  const uint64_t gen = s->Generation();
  ASSERT_FALSE(s->FinishBatch("c1", gen));
  ASSERT_FALSE(s->MarkHandled("wx-1", gen));
  ASSERT_FALSE(s->MarkHandled("wx-2", gen));
  // Saved at once, after the context tokens, only while there are any.
  EXPECT_NE(Read().find("  \"context_tokens\": {},\n  \"handled_in_batch\": [\n    \"wx-1\",\n    \"wx-2\"\n  ]\n}\n"),
            std::string::npos)
      << Read();
  auto st = DecodeState(path_, Read());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->GetUpdatesBuf, "c1");
  EXPECT_EQ(st->HandledInBatch, (std::vector<std::string>{"wx-1", "wx-2"}));
  // The batch is done: the cursor moves on and the IDs go.
  ASSERT_FALSE(s->FinishBatch("c2", gen));
  EXPECT_TRUE(s->HandledInBatch().empty());
  EXPECT_EQ(Read().find("handled_in_batch"), std::string::npos);
  EXPECT_EQ(s->Cursor(), "c2");
  // An empty cursor keeps the old one; the list is bounded.
  for (size_t i = 0; i < kMaxHandledInBatch + 5; i++) ASSERT_FALSE(s->MarkHandled("m" + std::to_string(i), gen));
  EXPECT_EQ(s->HandledInBatch().size(), kMaxHandledInBatch);
  EXPECT_EQ(s->HandledInBatch().front(), "m5");
  ASSERT_FALSE(s->FinishBatch("", gen));
  EXPECT_EQ(s->Cursor(), "c2");
  EXPECT_TRUE(s->HandledInBatch().empty());
  // A new bind forgets them; a superseded writer cannot add any.
  ASSERT_FALSE(s->MarkHandled("wx-9", gen));
  ASSERT_FALSE(s->SetCredentials(Creds("b")));
  EXPECT_TRUE(s->HandledInBatch().empty());
  EXPECT_TRUE(s->MarkHandled("wx-10", gen).Is(ErrStateSuperseded()));
  // A file with a wrong type there is refused as any broken state.
  Write(R"({"version":1,"handled_in_batch":"wx-1"})");
  EXPECT_FALSE(DecodeState(path_, Read()).ok());
}

TEST_F(StateStoreTest, WriterFromBeforeClearOrRebindCannotWriteBack) {
  auto transport_side = *stateStore::Open(path_);
  ASSERT_FALSE(transport_side->SetCredentials(Creds("old")));
  const uint64_t gen = transport_side->Generation();
  ASSERT_FALSE(transport_side->SetCursor("c1", gen));

  auto coordinator_side = *stateStore::Open(path_);
  ASSERT_FALSE(coordinator_side->Clear());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(transport_side->SetCursor("c2", gen).Is(ErrStateSuperseded()));
  EXPECT_TRUE(transport_side->SetContextToken("p", "t", gen).Is(ErrStateSuperseded()));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(transport_side->HasCredentials());

  // A new bind: the old writer's cursor must not land in the new account's file.
  ASSERT_FALSE(coordinator_side->SetCredentials(Creds("new")));
  EXPECT_TRUE(transport_side->SetCursor("c3", gen).Is(ErrStateSuperseded()));
  auto reread = DecodeState(path_, Read());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->Credentials.bot_token, "tok-new");
  EXPECT_EQ(reread->GetUpdatesBuf, "");
  // Clearing twice (or a missing file) is fine.
  ASSERT_FALSE(coordinator_side->Clear());
  ASSERT_FALSE(coordinator_side->Clear());
}

TEST_F(StateStoreTest, ConcurrentWritersLoseNoToken) {
  auto first = *stateStore::Open(path_);
  ASSERT_FALSE(first->SetCredentials(Creds("a")));
  const uint64_t gen = first->Generation();
  constexpr int kThreads = 4, kPeers = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      auto mine = *stateStore::Open(path_);  // each writer opens on its own
      for (int i = 0; i < kPeers; i++) {
        const std::string peer = "p" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_FALSE(mine->SetContextToken(peer, "tok-" + peer, gen));
        EXPECT_FALSE(mine->SetCursor("cur-" + peer, gen));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto on_disk = DecodeState(path_, Read());
  ASSERT_TRUE(on_disk.ok()) << on_disk.error().message();
  EXPECT_EQ(on_disk->ContextTokens.size(), size_t(kThreads * kPeers));
  EXPECT_EQ(on_disk->Credentials.bot_token, "tok-a");
}

TEST_F(StateStoreTest, ReadErrorOtherThanAbsenceIsReported) {
  fs::create_directories(path_);  // a directory where the file should be
  auto s = stateStore::Open(path_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("wechat: read state " + path_ + ": ", 0), 0u) << s.error().message();
}

TEST(QuotaTest, SlidingWindowAndInboundReset) {
  auto clock = std::make_shared<base::FakeTime>();
  Quota q(3, std::chrono::minutes(10), clock);
  EXPECT_EQ(q.Remaining("p"), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(q.CanSend("p"));
    q.RecordSend("p");
    clock->Advance(std::chrono::minutes(1));
  }
  EXPECT_FALSE(q.CanSend("p"));
  EXPECT_EQ(q.Remaining("p"), 0);
  EXPECT_TRUE(q.CanSend("other"));
  // The first send leaves the window exactly 10 minutes after it was made.
  clock->Advance(std::chrono::minutes(7));
  EXPECT_TRUE(q.CanSend("p"));
  EXPECT_EQ(q.Remaining("p"), 1);
  q.RecordSend("p");
  EXPECT_FALSE(q.CanSend("p"));
  q.OnInbound("p");
  EXPECT_EQ(q.Remaining("p"), 3);
}

TEST(QuotaTest, Defaults) {
  Quota q(0, std::chrono::seconds(-1));
  EXPECT_EQ(q.per(), 10);
  EXPECT_EQ(q.window(), std::chrono::hours(24));
  for (int i = 0; i < 10; i++) q.RecordSend("p");
  EXPECT_FALSE(q.CanSend("p"));
}

}  // namespace
}  // namespace parleyd::wechat
