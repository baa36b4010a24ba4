#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base_file_testXXXXXX";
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

TEST_F(FileTest, WritesWithExactModesDespiteUmask) {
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

TEST_F(FileTest, FailureLeavesNoTemporary) {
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

TEST_F(FileTest, ConcurrentWritersNeverShowAMix) {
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

TEST_F(FileTest, NamedTemporaryAndFailedSteps) {
  const std::string path = root_ + "/state.json";
  const std::string tmp = path + ".77.tmp";
  // A leftover temporary of the given name is truncated, then renamed over.
  ASSERT_FALSE(CreateExclusive(tmp, "stale leftover content", 0644));
  AtomicWriteOptions opts;
  opts.temp_path = tmp;
  ASSERT_FALSE(WriteFileAtomic(path, "{}", opts));
  EXPECT_EQ(*ReadFile(path), "{}");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(List(root_), std::vector<std::string>{"state.json"});

  // Each failure names its step; the temporary never remains.
  ASSERT_FALSE(MakeDirs(root_ + "/dir/inner", 0700));
  Error rename = WriteFileAtomic(root_ + "/dir", "x", opts);
  ASSERT_TRUE(rename);
  EXPECT_EQ(FailedStep(rename), WriteStep::kRename);
  EXPECT_FALSE(IsNotExist(rename));
  opts.temp_path = root_ + "/missing/t.tmp";
  Error open = WriteFileAtomic(path, "x", opts);
  EXPECT_EQ(FailedStep(open), WriteStep::kOpen);
  EXPECT_TRUE(IsNotExist(open)) << open.message();
  Error mkdir = WriteFileAtomic(path + "/sub/x", "y");
  EXPECT_EQ(FailedStep(mkdir), WriteStep::kCreateDir);
  EXPECT_EQ(FailedStep(Error::New("other")), std::nullopt);
  EXPECT_EQ(*ReadFile(path), "{}");
  std::vector<std::string> left = List(root_);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dir", "state.json"}));
}

TEST_F(FileTest, CreateExclusiveNeverReplacesOrFollowsLinks) {
  mode_t old = umask(077);
  const std::string path = root_ + "/config.yaml";
  Error first = CreateExclusive(path, "one", 0644);
  umask(old);
  ASSERT_FALSE(first) << first.message();
  EXPECT_EQ(Mode(path), 0644u);
  Error again = CreateExclusive(path, "two", 0644);
  EXPECT_TRUE(IsExist(again)) << again.message();
  EXPECT_EQ(*ReadFile(path), "one");
  // A dangling link is not followed: its target is never created.
  ASSERT_EQ(symlink((root_ + "/target").c_str(), (root_ + "/link").c_str()), 0);
  EXPECT_TRUE(IsExist(CreateExclusive(root_ + "/link", "x", 0600)));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/target"));
  Error missing_dir = CreateExclusive(root_ + "/no/such", "x", 0600);
  EXPECT_TRUE(IsNotExist(missing_dir));
  EXPECT_EQ(missing_dir.message(), "open " + root_ + "/no/such: no such file or directory");
}

TEST_F(FileTest, ReadFileAndWriteAllBlocking) {
  const std::string path = root_ + "/big";
  std::string data(200000, 'q');
  data[123456] = 'x';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(WriteAllBlocking(fd, data, path));
  ::close(fd);
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data);
  auto missing = ReadFile("/nonexistent/file");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open /nonexistent/file: no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  // A descriptor open for reading only fails with the name in the text.
  fd = ::open(path.c_str(), O_RDONLY);
  Error err = WriteAllBlocking(fd, "x", "big");
  ::close(fd);
  EXPECT_EQ(err.message(), "write big: bad file descriptor");
}

}  // namespace
}  // namespace base
