// Fault injection for fs.writeFile: the helper is killed (SIGKILL) while it
// writes large files. The target must always hold the old or the new content
// whole, and a later write must leave no temporary file behind, also those of
// the killed writes. FARHAND_WRITE_KILLS sets the number of kills
// (scripts/faults.sh runs hundreds).
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "farhand/server/codec.h"
#include "testing/farhand_harness/harness.h"

namespace farhand {
namespace {

using harness::Helper;
using namespace std::chrono_literals;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

bool HasTemp(const std::string& dir) {
  for (const std::string& n : Names(dir)) {
    if (n.find(".orlix-tmp-") != std::string::npos) return true;
  }
  return false;
}

// Content i: 4 MiB, distinct per i, so a torn or mixed file is caught.
std::string Content(int i) {
  std::string s(4 << 20, '\0');
  for (size_t k = 0; k < s.size(); k += 4096) s[k] = static_cast<char>('a' + i % 26);
  s.replace(0, 16, "version " + std::to_string(1000 + i) + "\n");
  return s;
}

TEST(WriteFaultTest, KilledWritesLeaveOldOrNewContentAndALaterWriteNoTemporaryFile) {
  harness::ScratchDir dir;
  const std::string target = dir.path() + "/big.bin";
  std::mt19937 rng(12345);
  int current = -1;  // the content index the target holds; -1: missing
  int hit_temp = 0;
  const char* env = std::getenv("FARHAND_WRITE_KILLS");
  const int kills = env ? std::atoi(env) : 8;
  for (int i = 0; i < kills; ++i) {
    auto h = Helper::Start();
    ASSERT_TRUE(h);
    const std::string data = Content(i);
    h->Send("fs.writeFile", {{"path", target}, {"data", server::Base64Encode(data)}});
    if (i % 2 == 0) {
      // Killed while the temporary file exists: certainly mid-write.
      auto until = std::chrono::steady_clock::now() + 20s;
      while (!HasTemp(dir.path()) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      hit_temp += HasTemp(dir.path());
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));  // a random moment
    }
    ASSERT_EQ(kill(h->pid(), SIGKILL), 0);
    EXPECT_EQ(h->Wait(), 128 + SIGKILL);
    h.reset();

    const std::string got = harness::ReadAll(target);
    if (current < 0 && got.empty()) {
      // Not written yet.
    } else if (got == data) {
      current = i;
    } else {
      ASSERT_GE(current, 0) << "write " << i << ": target holds neither the old nor the new content";
      ASSERT_TRUE(got == Content(current)) << "write " << i << ": target holds neither the old nor the new content";
    }
  }
  EXPECT_GT(hit_temp, 0);

  auto h = Helper::Start();
  ASSERT_TRUE(h);
  base::Json w = h->Call("fs.writeFile", {{"path", target}, {"data", server::Base64Encode("final")}});
  ASSERT_TRUE(w.contains("result")) << w.dump();
  EXPECT_EQ(harness::ReadAll(target), "final");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(h->Wait(), 0) << h->Stderr();
}

}  // namespace
}  // namespace farhand
