#include "base/atomic_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace base {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base_atomic_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
  std::string root_;
};

TEST_F(AtomicFileTest, WritesWithExactModesDespiteUmask) {
  mode_t old = umask(077);
  std::string path = root_ + "/a/b/state.json";
  Error err = WriteFileAtomic(path, "{\"v\":1}");
  Error err2 = WriteFileAtomic(root_ + "/inbox/2026-03-09/x.png", "png", 0644, 0755);
  umask(old);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(*ReadFile(path), "{\"v\":1}");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(root_ + "/a"), 0700u);
  EXPECT_EQ(Mode(root_ + "/a/b"), 0700u);
  EXPECT_EQ(Mode(root_ + "/inbox/2026-03-09/x.png"), 0644u);
  EXPECT_EQ(Mode(root_ + "/inbox/2026-03-09"), 0755u);
  // Replacing keeps only the target in the directory (no temporary left).
  ASSERT_FALSE(WriteFileAtomic(path, "new"));
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_EQ(List(root_ + "/a/b"), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, FailureLeavesNoTemporary) {
  // The target is a directory: the rename fails and the temporary is removed.
  std::string target = root_ + "/dir";
  ASSERT_FALSE(MakeDirs(target + "/inner", 0700));
  Error err = WriteFileAtomic(target, "x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("rename "), std::string::npos) << err.message();
  EXPECT_EQ(List(root_), std::vector<std::string>{"dir"});
  // A file where a directory is needed.
  ASSERT_FALSE(WriteFileAtomic(root_ + "/file", "x"));
  Error e2 = WriteFileAtomic(root_ + "/file/sub/x", "y");
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.message(), "mkdir " + root_ + "/file: not a directory");
}

TEST_F(AtomicFileTest, ConcurrentWritersNeverShowAMix) {
  std::string path = root_ + "/shared.json";
  ASSERT_FALSE(WriteFileAtomic(path, std::string(10000, 'a')));
  std::vector<std::thread> threads;
  for (char c : {'b', 'c', 'd'}) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < 20; i++) EXPECT_FALSE(WriteFileAtomic(path, std::string(10000, c)));
    });
  }
  for (int i = 0; i < 50; i++) {
    auto got = ReadFile(path);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 10000u);
    EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(List(root_), std::vector<std::string>{"shared.json"});
}

TEST(JoinPathTest, OneSlash) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("/x//", "y/z"), "/x/y/z");
}

}  // namespace
}  // namespace base
