// `parleyd pairing`: actions, exit statuses and texts, on a scratch store.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/cmd/pairing.h"
#include "parleyd/pairing/store.h"

namespace parleyd::cmd {
namespace {

using ::testing::HasSubstr;

struct Ran {
  int status;
  std::string out, err;
};

Ran RunPairing(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Ran r{Pairing(args, out, err), "", ""};
  for (auto [f, s] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s->append(buf, n);
    std::fclose(f);
  }
  return r;
}

TEST(PairingCommand, ListApproveRevokeAndMistakes) {
  const std::string path = ::testing::TempDir() + "pairing-cli-" + std::to_string(::getpid()) + "/pairing.json";
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  Ran empty = RunPairing({"-store", path, "list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_THAT(empty.out, HasSubstr("no pending requests and no approved senders"));

  pairing::Store store(path);
  std::string code;
  ASSERT_TRUE(store.Request("slack", "U42", "D1", &code).ok());
  Ran list = RunPairing({"-store", path, "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_THAT(list.out, HasSubstr("STATE    CODE     CHANNEL  USER     AGE\n"));
  EXPECT_THAT(list.out, HasSubstr("pending  " + code + " slack    U42      0s\n"));

  EXPECT_EQ(RunPairing({"-store", path, "approve", "NOPE2345"}).err,
            "parleyd pairing approve: pairing code \"NOPE2345\" is unknown or expired\n");
  EXPECT_EQ(RunPairing({"-store", path, "approve", "NOPE2345"}).status, 1);
  Ran ok = RunPairing({"-store", path, "approve", code});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "approved slack U42\n");
  EXPECT_THAT(RunPairing({"-store", path, "list"}).out, HasSubstr("approved -        slack    U42"));

  EXPECT_EQ(RunPairing({"-store", path, "revoke", "slack", "U42"}).out, "revoked slack U42\n");
  Ran again = RunPairing({"-store", path, "revoke", "slack", "U42"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "parleyd pairing revoke: slack U42 is not approved\n");

  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"approve"}, {"revoke", "slack"}, {"grant"}}) {
    std::vector<std::string> full = {"-store", path};
    full.insert(full.end(), args.begin(), args.end());
    Ran r = RunPairing(full);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(r.err, HasSubstr(kPairingUsage));
  }
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace
}  // namespace parleyd::cmd
