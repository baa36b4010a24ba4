// End-to-end tests of the file-system methods at their limits: paths and
// trees deeper than the system's path length, reads larger than the helper's
// memory, reads that fail half-way, and endless devices.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "farhand/server/codec.h"
#include "testing/farhand_harness/harness.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FARHAND_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FARHAND_SANITIZED 1
#endif
#endif

namespace farhand {
namespace {

using base::Json;
using harness::Helper;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using harness::ErrCode;
using harness::ErrMsg;

class FsLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = Helper::Start();
    ASSERT_TRUE(h_);
    w_ = h_->work();
  }
  void TearDown() override { EXPECT_EQ(h_->Wait(), 0) << h_->Stderr(); }
  Json Call(const std::string& method, const Json& params = nullptr) { return h_->Call(method, params); }
  void ExpectAlive() {
    Json hello = Call("hello");
    EXPECT_EQ(hello["result"].value("protocolVersion", ""), "1.1.0") << hello;
  }

  std::unique_ptr<Helper> h_;
  std::string w_;
};

// A chain root/d/d/.../d of depth directories, made and removed one level at
// a time through descriptors, since its paths are longer than the system
// takes in one call.
void MakeChain(const std::string& root, int depth, const std::string& leaf_file) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; i++) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << i;
    int sub = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(sub, 0) << i;
    close(fd);
    fd = sub;
  }
  int f = openat(fd, leaf_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  close(f);
  close(fd);
}

void RemoveChain(const std::string& root, int depth, const std::string& leaf_file) {
  // Pull the chain up one level at a time: root/d/d becomes root/d.
  std::string d = root + "/d", dd = root + "/d/d", tmp = root + "/t";
  for (int i = 0; i < depth - 1; i++) {
    ASSERT_EQ(rename(dd.c_str(), tmp.c_str()), 0) << i;
    ASSERT_EQ(rmdir(d.c_str()), 0) << i;
    ASSERT_EQ(rename(tmp.c_str(), d.c_str()), 0) << i;
  }
  unlink((d + "/" + leaf_file).c_str());
  rmdir(d.c_str());
}

TEST_F(FsLimitsTest, CreateParentsOfAPathOfTensOfThousandsOfElements) {
  std::string deep = w_;
  for (int i = 0; i < 40000; i++) deep += "/a";
  struct Case {
    const char* method;
    Json params;
  } cases[] = {
      {"fs.mkdir", {{"path", deep}}},
      {"fs.writeFile", {{"path", deep + "/f"}, {"data", ""}, {"createParents", true}}},
  };
  for (const Case& c : cases) {
    Json resp = Call(c.method, c.params);
    EXPECT_EQ(ErrCode(resp), "EIO") << c.method;
    EXPECT_THAT(ErrMsg(resp), HasSubstr("file name too long")) << c.method;
  }
  // Nothing was created on the way to the refusal.
  struct stat st;
  EXPECT_NE(lstat((w_ + "/a").c_str(), &st), 0);
  ExpectAlive();
}

TEST_F(FsLimitsTest, TreeDeeperThanTheDescriptorLimitIsListed) {
  // A helper allowed 256 descriptors, and a tree ten times as deep whose
  // paths are longer than the system takes in one call.
  ASSERT_EQ(h_->Wait(), 0);
  struct rlimit old, low = {256, 256};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  low.rlim_max = old.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  h_ = Helper::Start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(h_);
  w_ = h_->work();
  constexpr int kDepth = 2560;
  std::string root = w_ + "/tree";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  MakeChain(root, kDepth, "leaf.txt");
  std::string want;
  for (int i = 0; i < kDepth; i++) want += "d/";
  Json resp = Call("fs.listRecursive", {{"path", root}});
  ASSERT_TRUE(resp.contains("result")) << ErrMsg(resp);
  ASSERT_EQ(resp["result"]["files"].size(), 1u);
  EXPECT_TRUE(resp["result"]["files"][0] == want + "leaf.txt");
  EXPECT_EQ(resp["result"]["truncated"], false);
  // Directories and files count separately: the leaf is still listed.
  Json dirs = Call("fs.listRecursive", {{"path", root}, {"includeDirectories", true}, {"limit", 3}});
  ASSERT_EQ(dirs["result"]["files"].size(), 4u);
  EXPECT_EQ(dirs["result"]["files"][2], "d/d/d/");
  EXPECT_TRUE(dirs["result"]["files"][3] == want + "leaf.txt");
  EXPECT_EQ(dirs["result"]["truncated"], true);
  RemoveChain(root, kDepth, "leaf.txt");
}

TEST_F(FsLimitsTest, ListingIsInByteOrderAndVisitsNamesInOrder) {
  // "a-b" and "a.txt" sort between the directory "a" and its entries.
  for (const char* d : {"a", "a-b"}) ASSERT_EQ(mkdir((w_ + "/" + d).c_str(), 0755), 0);
  for (const char* f : {"a/x", "a-b/y", "a.txt"}) harness::WriteAll(w_ + "/" + f, "");
  Json all = Call("fs.listRecursive", {{"path", w_}, {"includeDirectories", true}});
  EXPECT_EQ(all["result"]["files"], Json::array({"a-b/", "a-b/y", "a.txt", "a/", "a/x"}));
  // The walk itself visits "a" first, so a limit of one keeps "a/x".
  Json one = Call("fs.listRecursive", {{"path", w_}, {"limit", 1}});
  EXPECT_EQ(one["result"]["files"], Json::array({"a/x"}));
  EXPECT_EQ(one["result"]["truncated"], true);
}

TEST_F(FsLimitsTest, EndlessDevicesAreReadAtMost64MiB) {
#ifdef FARHAND_SANITIZED
  GTEST_SKIP() << "89 MB of answer is too slow to decode in a sanitizer build";
#endif
  uint64_t id = h_->Send("fs.readFile", {{"path", "/dev/zero"}, {"length", int64_t{1} << 40}});
  std::optional<Json> resp = h_->WaitResponse(id, std::chrono::seconds(120));
  ASSERT_TRUE(resp);
  ASSERT_TRUE(resp->contains("result")) << ErrMsg(*resp);
  const std::string& data = (*resp)["result"]["data"].get_ref<const std::string&>();
  EXPECT_EQ(data.size(), server::Base64Size(64u << 20));
  EXPECT_EQ(data.find_first_not_of('A'), data.find('=')) << "all zero bytes";
  EXPECT_FALSE((*resp)["result"].contains("revision"));
}

// A read that fails after the answer has begun: the begun line is cut off
// (clients cannot decode it and drop it) and an error answer follows.
TEST_F(FsLimitsTest, ReadErrorAfterTheAnswerBeganCutsTheLine) {
  // The helper's own memory, read through /proc/self/mem, is readable up to
  // the end of a mapping and fails with EIO where no mapping follows or
  // where [vvar] (which cannot be read that way) follows.
  ExpectAlive();  // its threads have started
  std::ifstream maps("/proc/" + std::to_string(h_->pid()) + "/maps");
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<bool> readable, unreadable_next;
  for (std::string line; std::getline(maps, line);) {
    uint64_t a = 0, b = 0;
    char perms[8] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &a, &b, perms) != 3) continue;
    ranges.emplace_back(a, b);
    readable.push_back(perms[0] == 'r');
    unreadable_next.push_back(line.find("[vvar]") != std::string::npos);
  }
  int64_t offset = -1;
  for (size_t i = 0; i + 1 < ranges.size(); i++) {
    bool fails_after = ranges[i + 1].first > ranges[i].second || unreadable_next[i + 1];
    if (readable[i] && ranges[i].second - ranges[i].first >= (1u << 20) && fails_after) {
      offset = static_cast<int64_t>(ranges[i].second - (1u << 20));
      break;
    }
  }
  if (offset < 0) GTEST_SKIP() << "no mapping of 1 MiB followed by a gap";
  uint64_t id = h_->Send("fs.readFile", {{"path", "/proc/self/mem"}, {"offset", offset}, {"length", 2 << 20}});
  std::optional<Json> resp = h_->WaitResponse(id);
  ASSERT_TRUE(resp);
  EXPECT_EQ(ErrCode(*resp), "EIO") << *resp;
  EXPECT_EQ(ErrMsg(*resp), "read /proc/self/mem: input/output error");
  std::string head = "{\"id\":" + std::to_string(id) + ",\"result\":{\"data\":\"";
  int cut = 0;
  for (const std::string& line : h_->Lines()) {
    if (line.rfind(head, 0) != 0) continue;
    cut++;
    EXPECT_TRUE(Json::parse(line, nullptr, false).is_discarded());
    EXPECT_GE(line.size(), head.size() + server::Base64Size(3 * 128 * 1024));
  }
  EXPECT_EQ(cut, 1);
  ExpectAlive();
}

#ifndef FARHAND_SANITIZED
// A whole-file read larger than the memory the helper may use streams
// instead of failing (and, before, ending the helper with it).
TEST(FsMemoryTest, WholeFileReadLargerThanTheHelpersMemory) {
  harness::ScratchDir scratch;
  std::string big = scratch.path() + "/big", req = scratch.path() + "/req", out = scratch.path() + "/out";
  constexpr off_t kSize = 48 << 20;
  {
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);  // sparse: costs no disk
    close(fd);
  }
  harness::WriteAll(req, "{\"id\":1,\"method\":\"fs.readFile\",\"params\":{\"path\":\"" + big +
                             "\",\"length\":-1}}\n{\"id\":2,\"method\":\"hello\"}\n");
  // 40 MiB of address space in all, and small thread stacks.
  harness::RunResult r = harness::RunProgram(
      {"/bin/sh", "-c", "ulimit -s 256 && ulimit -v 40960 && exec \"$0\" serve <\"$1\" >\"$2\"", harness::FarhandPath(),
       req, out},
      {{"ORLIX_HELPER_STATE_DIR", scratch.path() + "/state"}, {"HOME", scratch.path()}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(out, std::ios::binary);
  std::string line;
  bool data_ok = false, hello_ok = false;
  while (std::getline(in, line)) {
    if (line.rfind("{\"id\":1,\"result\":{\"data\":\"AAAA", 0) == 0) {
      data_ok = line.size() > server::Base64Size(kSize) && line.ends_with(",\"size\":50331648}}");
    }
    if (line.rfind("{\"id\":2,\"result\":", 0) == 0) hello_ok = true;
  }
  EXPECT_TRUE(data_ok);
  EXPECT_TRUE(hello_ok);
}
#endif

}  // namespace
}  // namespace farhand
