#include "farhand/fs/watcher.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "farhand/protocol/protocol.h"
#include "testing/farhand_harness/harness.h"

namespace farhand::server {
namespace {

// ---- watcher ---------------------------------------------------------------------

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest()
      : watcher_(std::chrono::hours(1), [this](const std::string& path) {
          std::lock_guard<std::mutex> lock(mu_);
          changes_.push_back(path);
        }) {}
  std::vector<std::string> Changes() {
    std::lock_guard<std::mutex> lock(mu_);
    return changes_;
  }
  harness::ScratchDir scratch_;
  std::mutex mu_;
  std::vector<std::string> changes_;
  Watcher watcher_;
};

TEST_F(WatcherTest, ScansReportEachChangeOnce) {
  std::string dir = scratch_.path() + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_FALSE(watcher_.Subscribe(dir));
  watcher_.ScanOnce();
  EXPECT_TRUE(Changes().empty());

  harness::WriteAll(dir + "/f", "1");
  watcher_.ScanOnce();
  watcher_.ScanOnce();
  EXPECT_EQ(Changes().size(), 1u);

  // A change of size inside a file is seen; one level deep only.
  harness::WriteAll(dir + "/f", "12");
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  watcher_.ScanOnce();
  EXPECT_EQ(Changes().size(), 2u);
  harness::WriteAll(dir + "/sub/deep", "x");
  // The subdirectory's own mtime changed, which is an entry of dir.
  watcher_.ScanOnce();
  size_t after_deep = Changes().size();

  // Gone: reported once, silent while missing, reported on return.
  ASSERT_EQ(rename(dir.c_str(), (dir + ".old").c_str()), 0);
  watcher_.ScanOnce();
  watcher_.ScanOnce();
  watcher_.ScanOnce();
  EXPECT_EQ(Changes().size(), after_deep + 1);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  watcher_.ScanOnce();
  watcher_.ScanOnce();
  EXPECT_EQ(Changes().size(), after_deep + 2);
  for (const std::string& p : Changes()) EXPECT_EQ(p, dir);

  watcher_.Unsubscribe(dir);
  harness::WriteAll(dir + "/g", "");
  watcher_.ScanOnce();
  EXPECT_EQ(Changes().size(), after_deep + 2);
}

TEST_F(WatcherTest, SubscribeErrorsAndFingerprints) {
  std::string file = scratch_.path() + "/file";
  harness::WriteAll(file, "");
  EXPECT_EQ(protocol::ToProtocolError(watcher_.Subscribe(file)).Code, "EIO");
  EXPECT_EQ(protocol::ToProtocolError(watcher_.Subscribe(scratch_.path() + "/nope")).Code, "ENOENT");
  base::Result<std::string> a = Fingerprint(scratch_.path());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->substr(0, 5), std::string("file\0", 5));
  harness::WriteAll(scratch_.path() + "/a", "");
  base::Result<std::string> b = Fingerprint(scratch_.path());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(b->substr(0, 2), std::string("a\0", 2));  // sorted
}

TEST(WatcherThreadTest, ScanningThreadNotifiesAndStops) {
  harness::ScratchDir scratch;
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  Watcher watcher(std::chrono::milliseconds(5), [&](const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    changes++;
    cv.notify_all();
  });
  ASSERT_FALSE(watcher.Subscribe(scratch.path()));
  harness::WriteAll(scratch.path() + "/x", "");
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return changes >= 1; }));
  }
  watcher.Stop();
  watcher.Stop();
  // After stopping, subscriptions no longer start scanning.
  EXPECT_FALSE(watcher.Subscribe(scratch.path()));
  harness::WriteAll(scratch.path() + "/y", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace farhand::server
