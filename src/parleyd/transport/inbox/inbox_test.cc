#include "base/path.h"
#include "parleyd/transport/inbox/inbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace parleyd::inbox {
namespace {

namespace fs = std::filesystem;

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/inbox-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    day_ = dir_ + "/" + base::LocalDate(std::chrono::system_clock::now());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& name) {
    fs::create_directories(day_);
    std::ofstream(day_ + "/" + name) << "old";
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir_, day_;
};

TEST_F(InboxTest, CollisionNames) {
  struct Case {
    std::vector<std::string> existing;
    std::string name;
    std::string want;
  } cases[] = {
      {{}, "photo.jpg", "photo.jpg"},
      {{"photo.jpg", "photo-1.jpg"}, "photo.jpg", "photo-2.jpg"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar-1.gz"},
      {{"README"}, "README", "README-1"},
      {{".env"}, ".env", "-1.env"},
      // Only the last path element of an outside name is used.
      {{}, "../../escape.txt", "escape.txt"},
      {{}, "/etc/passwd", "passwd"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& e : c.existing) Touch(e);
    auto path = Persist(dir_, c.name, "new");
    ASSERT_TRUE(path.ok()) << c.name << ": " << path.error().message();
    EXPECT_EQ(*path, day_ + "/" + c.want) << c.name;
    EXPECT_EQ(Slurp(*path), "new");
    for (const auto& e : c.existing) EXPECT_EQ(Slurp(day_ + "/" + e), "old") << "overwrote " << e;
  }
}

TEST_F(InboxTest, ModesOfDirectoryAndFile) {
  mode_t old = ::umask(0);
  auto path = Persist(dir_, "a.txt", "x");
  ::umask(old);
  ASSERT_TRUE(path.ok());
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirName(*path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InboxTest, RefusesUnusableNames) {
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/.."),
                           std::string("x\ny.txt"), std::string("x\ry"), std::string("a\0b", 3)}) {
    auto path = Persist(dir_, name, "x");
    ASSERT_FALSE(path.ok()) << base::Quote(name);
    EXPECT_EQ(path.error().message().rfind("write inbox file: ", 0), 0u) << path.error().message();
  }
}

TEST_F(InboxTest, AllNumbersTakenFailsInsteadOfOverwriting) {
  Touch("f.bin");
  for (int n = 1; n <= 999; ++n) Touch("f-" + std::to_string(n) + ".bin");
  auto path = Persist(dir_, "f.bin", "new");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().message().rfind("write inbox file: ", 0), 0u);
  EXPECT_EQ(Slurp(day_ + "/f.bin"), "old");
}

TEST_F(InboxTest, ConcurrentStoresOfOneNameKeepEveryFile) {
  std::vector<std::thread> threads;
  std::vector<std::string> paths(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto p = Persist(dir_, "same.txt", std::to_string(i));
      ASSERT_TRUE(p.ok());
      paths[i] = *p;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> unique(paths.begin(), paths.end());
  EXPECT_EQ(unique.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Slurp(paths[i]), std::to_string(i));
}

TEST_F(InboxTest, DirectoryCreationFailure) {
  std::ofstream(dir_ + "/file") << "x";
  auto path = Persist(dir_ + "/file", "a.txt", "x");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().message().rfind("create inbox dir: ", 0), 0u) << path.error().message();
}

TEST(Sanitize, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"om_abc/../x", "om_abc_.._x"}, {"\u4f60\u597d", "__"}, {"", "msg"},
      {"A-z.0_9", "A-z.0_9"},         {"a b", "a_b"},         {std::string("\xff\xfe"), "__"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeForFilename(c.in), c.want) << c.in;
}

TEST(GuessImageExt, Table) {
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  struct {
    std::string data, want;
  } cases[] = {
      {png, ".png"},          {png.substr(0, 7), ".jpg"}, {"GIF89a", ".gif"}, {"GIF89", ".jpg"},
      {"RIFF1234WEBP", ".webp"}, {"RIFF1234WEBX", ".jpg"}, {"", ".jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(GuessImageExt(c.data), c.want);
}

TEST(MimeFromExt, Table) {
  struct {
    std::string ext, want;
  } cases[] = {
      {".JPEG", "image/jpeg"}, {".jpg", "image/jpeg"}, {"jpg", "application/octet-stream"},
      {".txt", "text/plain"},  {".Mp4", "video/mp4"},  {"", "application/octet-stream"},
      {".webp", "image/webp"}, {".zip", "application/zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeFromExt(c.ext), c.want) << c.ext;
}

}  // namespace
}  // namespace parleyd::inbox
