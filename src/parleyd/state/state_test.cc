#include "parleyd/state/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/capture_logger/capture_logger.h"

namespace parleyd::state {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

base::SysTime fixedTime() { return *base::ParseRFC3339("2026-03-09T10:04:05.12Z"); }

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/state_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sub/state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeFile(const std::string& content) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_) << content;
  }
  std::string readFile() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::shared_ptr<FileStore> store() {
    return NewFileStore(path_, nullptr, std::make_shared<base::FakeTime>(fixedTime()));
  }

  base::Ctx ctx_ = base::Background();
  std::string dir_;
  std::string path_;
};


constexpr const char* kOneEntry = R"({
  "version": 2,
  "sessions": {
    "42::7": {
      "userId": "42",
      "chatId": "7",
      "sessionPath": "/s/a.jsonl",
      "updatedAt": "2026-03-09T10:04:05.12Z"
    }
  }
})"
                                  "\n";

TEST_F(FileStoreTest, MissingFileReadsEmptyAndFirstSetCreatesExactFile) {
  auto s = store();
  auto got = s->GetSession(ctx_, "42", "7");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->has_value());
  auto st = s->Load(ctx_);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Version, 2);
  EXPECT_TRUE(st->Sessions.empty());

  ASSERT_FALSE(s->SetSession(ctx_, SessionEntry{.UserID = "42", .ChatID = "7", .SessionPath = "/s/a.jsonl"}));
  EXPECT_EQ(readFile(), kOneEntry);
  struct stat dst, fst;
  ASSERT_EQ(stat((dir_ + "/sub").c_str(), &dst), 0);
  ASSERT_EQ(stat(path_.c_str(), &fst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);

  got = s->GetSession(ctx_, "42", "7");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->SessionPath, "/s/a.jsonl");
  EXPECT_EQ((*got)->UpdatedAt, fixedTime());
}

TEST_F(FileStoreTest, CallerTimeIgnoredAndEmptyPathKept) {
  auto s = store();
  SessionEntry e{.UserID = "42", .ChatID = "7", .SessionPath = "", .UpdatedAt = base::ZeroTime()};
  ASSERT_FALSE(s->SetSession(ctx_, e));
  EXPECT_THAT(readFile(), HasSubstr("\"sessionPath\": \"\",\n      \"updatedAt\": \"2026-03-09T10:04:05.12Z\""));
  auto got = s->GetSession(ctx_, "42", "7");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->SessionPath, "");
}

TEST_F(FileStoreTest, OlderLayoutIsDroppedAndRewrittenOnNextChange) {
  writeFile(R"({"version": 1, "sessions": {"x::y": {"userId": "x", "chatId": "y", "sessionPath": "/old"}}})");
  auto s = store();
  auto got = s->GetSession(ctx_, "x", "y");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  ASSERT_FALSE(s->SetSession(ctx_, SessionEntry{.UserID = "42", .ChatID = "7", .SessionPath = "/s/a.jsonl"}));
  EXPECT_EQ(readFile(), kOneEntry);
}

TEST_F(FileStoreTest, FileWithoutVersionKeepsEntriesInKeyOrder) {
  writeFile(R"({"sessions": {"b::1": {"userId": "b", "chatId": "1", "sessionPath": "/b",
                 "updatedAt": "2025-01-02T03:04:05Z"}}})");
  auto s = store();
  ASSERT_FALSE(s->SetSession(ctx_, SessionEntry{.UserID = "a", .ChatID = "1", .SessionPath = "/a"}));
  EXPECT_EQ(readFile(), R"({
  "version": 2,
  "sessions": {
    "a::1": {
      "userId": "a",
      "chatId": "1",
      "sessionPath": "/a",
      "updatedAt": "2026-03-09T10:04:05.12Z"
    },
    "b::1": {
      "userId": "b",
      "chatId": "1",
      "sessionPath": "/b",
      "updatedAt": "2025-01-02T03:04:05Z"
    }
  }
}
)");
}

// A state file that cannot be decoded is moved aside (0600, timestamped),
// logged, and replaced by an empty state; lookups and stores work again.
TEST_F(FileStoreTest, CorruptFileIsMovedAsideAndTheStoreStartsEmpty) {
  struct Case {
    const char* name;
    std::string content;
    bool by_set;  // first call is SetSession (else GetSession)
  };
  std::string truncated = kOneEntry;
  truncated.resize(truncated.size() / 2);
  const Case cases[] = {
      {"truncated", truncated, false},
      {"garbage", "not json", true},
      {"binary", std::string("\0\xff\x01{", 4), false},
      {"wrong shape", R"({"version": 2, "sessions": {"42::7": "x"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    writeFile(c.content);
    fs::permissions(path_, fs::perms(0644));
    auto log = std::make_shared<fakes::CaptureLogger>();
    auto s = NewFileStore(path_, log, std::make_shared<base::FakeTime>(fixedTime()));
    if (c.by_set) {
      ASSERT_FALSE(s->SetSession(ctx_, SessionEntry{.UserID = "1", .ChatID = "2", .SessionPath = "/s"}));
    } else {
      auto got = s->GetSession(ctx_, "42", "7");
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_FALSE(got->has_value());
    }
    const std::string aside = path_ + ".corrupt-20260309T100405Z";
    ASSERT_TRUE(fs::exists(aside));
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
    EXPECT_EQ(fs::status(aside).permissions(), fs::perms(0600));
    auto errors = log->At("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].fields["path"], path_);
    EXPECT_EQ(errors[0].fields["moved_to"], aside);
    EXPECT_THAT(errors[0].fields["error"].get<std::string>(), StartsWith("parse state " + path_ + ": "));
    // The empty state is saved at once, and the store works from then on.
    if (c.by_set) {
      EXPECT_THAT(readFile(), HasSubstr("\"sessionPath\": \"/s\""));
    } else {
      EXPECT_EQ(readFile(), EncodeStateFile({}));
    }
    ASSERT_FALSE(s->SetSession(ctx_, SessionEntry{.UserID = "42", .ChatID = "7", .SessionPath = "/p"}));
    auto fresh = NewFileStore(path_)->GetSession(ctx_, "42", "7");
    ASSERT_TRUE(fresh.ok() && fresh->has_value());
    EXPECT_EQ((*fresh)->SessionPath, "/p");
  }
  // A second corruption within the same second keeps the first copy.
  writeFile("again broken");
  ASSERT_TRUE(NewFileStore(path_, nullptr, std::make_shared<base::FakeTime>(fixedTime()))->Load(ctx_).ok());
  EXPECT_TRUE(fs::exists(path_ + ".corrupt-20260309T100405Z"));
  EXPECT_TRUE(fs::exists(path_ + ".corrupt-20260309T100405Z-1"));
}

// Failed stores and loads are logged: the router does not look at them.
TEST_F(FileStoreTest, FailuresAreLogged) {
  auto log = std::make_shared<fakes::CaptureLogger>();
  auto s = NewFileStore(path_, log);
  ASSERT_TRUE(s->GetSession(ctx_, "42", "7").ok());  // missing file: empty
  // Now a file stands where the state directory was.
  fs::remove_all(fs::path(path_).parent_path());
  std::ofstream(fs::path(path_).parent_path()) << "a file where the directory was";
  base::Error err = s->SetSession(ctx_, SessionEntry{.UserID = "42", .ChatID = "7", .SessionPath = "/p"});
  ASSERT_TRUE(err);
  auto errors = log->At("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].msg, "store session");
  EXPECT_EQ(errors[0].fields["user"], "42");
  EXPECT_EQ(errors[0].fields["chat"], "7");
  EXPECT_EQ(errors[0].fields["error"], err.message());
  EXPECT_THAT(err.message(), StartsWith("create state dir: "));

  // A file that exists but cannot be read is returned and logged, not moved.
  auto other = NewFileStore(path_, log);
  auto got = other->GetSession(ctx_, "42", "7");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), StartsWith("read state " + path_ + ": "));
  errors = log->At("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].msg, "load session state");
}

TEST_F(FileStoreTest, TemporaryFilesOfKilledGatewaysGoAtTheNextWrite) {
  writeFile(kOneEntry);
  const std::string dead = path_ + ".999999999.tmp";           // no such process
  const std::string live = path_ + "." + std::to_string(getppid()) + ".tmp";  // still running
  const std::string other = path_ + ".backup.tmp";             // not a temporary file of ours
  for (const std::string& f : {dead, live, other}) std::ofstream(f) << "{\"version\": 2, \"sess";
  ASSERT_FALSE(store()->SetSession(ctx_, SessionEntry{.UserID = "1", .ChatID = "2", .SessionPath = "/p"}));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(FileStoreTest, FailedRenameRemovesTempFileAndKeepsEntryInMemory) {
  fs::create_directories(path_ + "/blocker");  // the state path is a non-empty directory
  auto s = store();
  base::Error err = s->SetSession(ctx_, SessionEntry{.UserID = "42", .ChatID = "7", .SessionPath = "/p"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("read state " + path_ + ": "));

  fs::remove_all(path_);
  writeFile(kOneEntry);  // fill the cache from a good file
  ASSERT_TRUE(s->GetSession(ctx_, "42", "7").ok());
  fs::remove(path_);
  fs::create_directories(path_ + "/blocker");
  err = s->SetSession(ctx_, SessionEntry{.UserID = "9", .ChatID = "9", .SessionPath = "/p9"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("rename temp state: "));
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tmp"))) << "temp file left behind";
  }
  auto got = s->GetSession(ctx_, "9", "9");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->SessionPath, "/p9");
}

TEST_F(FileStoreTest, ConcurrentSetsAreSerialisedAndEachWriteHasAllEarlierChanges) {
  auto s = store();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(s->SetSession(
            ctx_, SessionEntry{.UserID = std::to_string(t), .ChatID = std::to_string(i), .SessionPath = "/x"}));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto fresh = NewFileStore(path_);
  auto st = fresh->Load(ctx_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Sessions.size(), 20u);
}

TEST(MemoryStoreTest, ReplaceCallsNoHookAndSetCallsItOnceWithTheTime) {
  std::vector<SessionEntry> patches;
  auto clock = std::make_shared<base::FakeTime>(fixedTime());
  auto s = NewMemoryStore([&](const SessionEntry& e) { patches.push_back(e); }, clock);
  RouterState st;
  st.Version = 7;
  st.Sessions["u::c"] = SessionEntry{.UserID = "u", .ChatID = "c", .SessionPath = "/seeded"};
  s->Replace(st);
  auto ctx = base::Background();
  auto got = s->GetSession(ctx, "u", "c");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->SessionPath, "/seeded");
  EXPECT_TRUE(patches.empty());

  clock->Advance(std::chrono::seconds(3));
  ASSERT_FALSE(s->SetSession(ctx, SessionEntry{.UserID = "u", .ChatID = "c", .SessionPath = "/new"}));
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].SessionPath, "/new");
  EXPECT_EQ(base::FormatRFC3339(patches[0].UpdatedAt), "2026-03-09T10:04:08.12Z");
  EXPECT_EQ((*s->GetSession(ctx, "u", "c"))->SessionPath, "/new");
}

TEST(SessionKeyTest, JoinsWithoutEscaping) {
  EXPECT_EQ(SessionKey("42", "7"), "42::7");
  EXPECT_EQ(SessionKey("a::b", "c"), "a::b::c");
}
}  // namespace
}  // namespace parleyd::state
