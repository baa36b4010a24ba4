#include "parleyd/transport/imessage/db.h"

#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "parleyd/transport/imessage/test_support.h"
#include "testing/imessage_fixture/messages_db.h"

namespace parleyd::imessage {
namespace {

namespace fs = std::filesystem;
using fakes::AttributedBody;
using namespace std::chrono_literals;

TEST(DatabaseURI, EscapesTheURISyntax) {
  EXPECT_EQ(EscapeDSNPath("/Users/me/Library/Messages/chat.db"), "/Users/me/Library/Messages/chat.db");
  EXPECT_EQ(EscapeDSNPath("/a%b?c#d%3f"), "/a%25b%3fc%23d%253f");
  EXPECT_EQ(DatabaseURI("/tmp/x?.db"), "file:/tmp/x%3f.db?mode=ro&immutable=0&_pragma=busy_timeout(5000)");
}

TEST(AppleTimestamp, CountsNanosecondsSince2001) {
  EXPECT_EQ(base::FormatRFC3339(AppleTimestampToTime(0)), "2001-01-01T00:00:00Z");
  EXPECT_EQ(base::FormatRFC3339(AppleTimestampToTime(1000000000)), "2001-01-01T00:00:01Z");
  EXPECT_EQ(base::FormatRFC3339(AppleTimestampToTime(788918400123456789)), "2026-01-01T00:00:00.123456789Z");
  EXPECT_EQ(base::FormatRFC3339(AppleTimestampToTime(-1000000000)), "2000-12-31T23:59:59Z");
  // Out of the clock's range: the latest time it can count, never an overflow.
  EXPECT_EQ(AppleTimestampToTime(std::numeric_limits<int64_t>::max()), base::SysTime::max());
}

class MessagesDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("imessage-db");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<fakes::MessagesDB> Fixture(const std::string& name = "chat.db") {
    auto f = fakes::MessagesDB::Create(dir_ + "/" + name);
    EXPECT_TRUE(f.ok()) << f.error().message();
    return f.ok() ? std::move(*f) : nullptr;
  }
  std::string dir_;
};

TEST_F(MessagesDBTest, OpensPathsWithURICharacters) {
  auto fixture = Fixture("we?ird#name%20.db");
  ASSERT_TRUE(fixture);
  ASSERT_TRUE(fixture->Append({.text = "hi", .handle = "+1555", .chat = "c1"}).ok());
  auto db = MessagesDB::Open(fixture->path(), base::Background());
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto max = (*db)->MaxMessageRowID();
  ASSERT_TRUE(max.ok()) << max.error().message();
  EXPECT_EQ(*max, 1);
}

TEST_F(MessagesDBTest, MissingFileFailsToOpenAndCreatesNothing) {
  auto db = MessagesDB::Open(dir_ + "/absent.db", base::Background());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "unable to open database file: no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ + "/absent.db"));
}

TEST_F(MessagesDBTest, EmptyDatabaseStartsAtZero) {
  auto fixture = Fixture();
  ASSERT_TRUE(fixture);
  auto db = MessagesDB::Open(fixture->path(), base::Background());
  ASSERT_TRUE(db.ok());
  auto max = (*db)->MaxMessageRowID();
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max, 0);
}

TEST_F(MessagesDBTest, PollAndAttachmentQueries) {
  auto fixture = Fixture();
  ASSERT_TRUE(fixture);
  ASSERT_TRUE(fixture->Append({.text = "old", .handle = "a@example.com", .chat = "c1"}).ok());  // 1
  ASSERT_TRUE(fixture->Append({.text = "no handle", .chat = "c1"}).ok());                     // 2
  ASSERT_TRUE(fixture->Append({.text = "no chat", .handle = "a@example.com"}).ok());          // 3
  ASSERT_TRUE(fixture
                  ->Append({.guid = "G4",
                            .attributed_body = AttributedBody("body"),
                            .date = 1000000000,
                            .from_me = true,
                            .handle = "+15551234567",
                            .chat = "iMessage;-;+15551234567",
                            .attachments = {{"~/a.png", "a.png", "image/png"}, {std::nullopt, std::nullopt, std::nullopt}}})
                  .ok());  // 4
  auto db = MessagesDB::Open(fixture->path(), base::Background());
  ASSERT_TRUE(db.ok());

  auto rows = (*db)->MessagesAfter(1);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<MessageRow> got;
  while ((*rows)->Next()) {
    MessageRow r;
    ASSERT_FALSE((*rows)->Scan(&r));
    got.push_back(r);
  }
  EXPECT_FALSE((*rows)->Err());
  ASSERT_EQ(got.size(), 1u);  // rows without a handle or a chat do not appear
  EXPECT_EQ(got[0].RowID, 4);
  EXPECT_EQ(got[0].GUID, "G4");
  EXPECT_FALSE(got[0].Text.has_value());
  EXPECT_EQ(got[0].AttributedBody, AttributedBody("body"));
  EXPECT_EQ(got[0].Date, 1000000000);
  EXPECT_EQ(got[0].IsFromMe, 1);
  EXPECT_EQ(got[0].Handle, "+15551234567");
  EXPECT_EQ(got[0].ChatGUID, "iMessage;-;+15551234567");

  auto atts = (*db)->Attachments(4);
  ASSERT_TRUE(atts.ok());
  ASSERT_EQ(atts->size(), 2u);
  EXPECT_EQ((*atts)[0].Filename, "~/a.png");
  EXPECT_EQ((*atts)[0].TransferName, "a.png");
  EXPECT_EQ((*atts)[0].MimeType, "image/png");
  EXPECT_EQ((*atts)[1].Filename, "");
  EXPECT_TRUE((*db)->Attachments(1)->empty());
}

TEST_F(MessagesDBTest, UnreadableRowIsAScanError) {
  auto fixture = Fixture();
  ASSERT_TRUE(fixture);
  ASSERT_TRUE(fixture->Append({.guid = std::nullopt, .text = "x", .handle = "h", .chat = "c"}).ok());
  auto db = MessagesDB::Open(fixture->path(), base::Background());
  ASSERT_TRUE(db.ok());
  auto rows = (*db)->MessagesAfter(0);
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE((*rows)->Next());
  MessageRow r;
  base::Error e = (*rows)->Scan(&r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "column guid: NULL where text is required");
}

// A query that would run forever ends once Interrupt is called from another
// thread, and so does one whose context ends.
TEST_F(MessagesDBTest, InterruptAndContextEndARunningQuery) {
  if (!testsupport::HaveThreadCPUTime()) GTEST_SKIP() << "needs a per-thread CPU clock";
  auto fixture = Fixture();
  ASSERT_TRUE(fixture);
  ASSERT_TRUE(fixture->Append({.text = "x", .handle = "h", .chat = "c"}).ok());
  ASSERT_FALSE(fixture->Exec(testsupport::kEndlessJoinSQL));

  for (bool by_context : {false, true}) {
    SCOPED_TRACE(by_context ? "context" : "interrupt");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto db = MessagesDB::Open(fixture->path(), ctx);
    ASSERT_TRUE(db.ok());
    std::promise<base::Error> result;
    std::thread t([&] {
      auto rows = (*db)->MessagesAfter(0);
      if (!rows.ok()) return result.set_value(rows.error());
      while ((*rows)->Next()) {
      }
      result.set_value((*rows)->Err());
    });
    ASSERT_TRUE(testsupport::WaitForCPU(t.native_handle(), 50ms));
    if (by_context) {
      cancel();
    } else {
      (*db)->Interrupt();
    }
    auto fut = result.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fut.get().message(), "interrupted");
    t.join();
    // Later queries give up at once.
    auto after = (*db)->MaxMessageRowID();
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message(), "interrupted");
  }
}

}  // namespace
}  // namespace parleyd::imessage
