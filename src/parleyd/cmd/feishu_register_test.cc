// `parleyd feishu` against the local accounts fake: in process for every
// outcome, and once as the real program.
#include "parleyd/cmd/feishu_register.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/fake_feishu_accounts/fake_feishu_accounts.h"

namespace parleyd::cmd {
namespace {

using ::testing::HasSubstr;

const char* kUsage =
    "usage: parleyd feishu <action>\n\nActions:\n  register  扫码一键创建飞书应用，直接拿到 App ID / App Secret\n";

struct Captured {
  int status;
  std::string out, err;
};

std::string Slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

Captured RunCmd(const std::vector<std::string>& args, bool terminal = false,
             const base::Ctx& ctx = base::Background()) {
  FeishuCommandIO io;
  io.out = std::tmpfile();
  io.err = std::tmpfile();
  io.out_is_terminal = terminal;
  Captured c;
  c.status = Feishu(args, ctx, io);
  c.out = Slurp(io.out);
  c.err = Slurp(io.err);
  return c;
}

TEST(FeishuCommand, Usage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{"--help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"help"}, 0, kUsage, ""},
      {{"login"}, 2, "", std::string("parleyd feishu: unknown action \"login\"\n\n") + kUsage},
  };
  for (const auto& c : cases) {
    Captured got = RunCmd(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
  Captured help = RunCmd({"register", "-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_THAT(help.err, HasSubstr("认证域名（默认 accounts.feishu.cn）"));
  EXPECT_EQ(RunCmd({"register", "-bogus"}).status, 2);
}

class FeishuRegisterCommand : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(accounts_.Start()); }
  fake_feishu_accounts::FakeAccounts accounts_;
};

TEST_F(FeishuRegisterCommand, PrintsTheLinkThenTheCredentials) {
  accounts_.SetBegin(5, 300);
  accounts_.QueueConfirm("cli_abc", "SeCrEt", "ou_me", "feishu");
  Captured c = RunCmd({"register", "-domain", accounts_.base_url()});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  const std::string link = c.out.substr(c.out.find("    http") + 4, c.out.find('\n', c.out.find("    http")) -
                                                                          c.out.find("    http") - 4);
  EXPECT_THAT(link, HasSubstr("from=sdk"));
  EXPECT_EQ(c.out,
            "正在向飞书开放平台申请一键创建链接...\n"
            "\n用飞书扫描下面的链接（或在飞书中直接打开），按提示创建应用并确认权限：\n\n    " +
                link +
                "\n\n链接 300 秒后过期。等待确认...\n"
                "\n应用创建成功。请把下面两项写入凭据存储：\n\n"
                "  App ID:     cli_abc\n"
                "  App Secret: SeCrEt\n\n"
                "推荐存入系统钥匙串：\n"
                "  security add-generic-password -s orlix-parleyd -a feishu_app_id     -w\n"
                "  security add-generic-password -s orlix-parleyd -a feishu_app_secret -w\n\n"
                "或写入 ~/.orlix/parleyd/credentials.yaml 的 feishu.appId / feishu.appSecret（文件权限 0600）。\n"
                "\n你是这个应用的主人：请在 config.yaml 中把 transport.feishu.ownerOpenId 设为 ou_me\n");
}

TEST_F(FeishuRegisterCommand, LarkTenantAndTheTerminalCode) {
  accounts_.QueueConfirm("cli_l", "s", "ou", "lark");
  accounts_.QueueConfirm("cli_l", "s", "ou", "lark");
  Captured c = RunCmd({"register", "--domain=" + accounts_.base_url()}, /*terminal=*/true);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_THAT(c.out, ::testing::EndsWith(
                         "\n\n检测到 Lark 租户：请在 config.yaml 中把 transport.feishu.baseUrl 设为 "
                         "https://open.larksuite.com\n"));
  // The code sits between the link and the lifetime line, drawn in half blocks.
  const size_t link = c.out.find("    http"), expiry = c.out.find("链接 600 秒后过期");
  ASSERT_NE(expiry, std::string::npos);
  const std::string between = c.out.substr(link, expiry - link);
  EXPECT_THAT(between, HasSubstr("█"));
  // Not on a pipe or file.
  accounts_.QueueConfirm("cli_2", "s", "ou", "feishu");
  Captured plain = RunCmd({"register", "-domain", accounts_.base_url()});
  EXPECT_THAT(plain.out, ::testing::Not(HasSubstr("█")));
}

TEST_F(FeishuRegisterCommand, Failures) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"denied", [&] { accounts_.QueuePollError("access_denied", "no"); }, "parleyd feishu register: 授权被拒绝\n"},
      {"expired", [&] { accounts_.QueuePollError("expired_token"); },
       "parleyd feishu register: 链接已过期，请重新执行\n"},
      {"refused begin", [&] { accounts_.FailBegin("invalid_client", "bad"); },
       "parleyd feishu register: invalid_client: bad\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    Captured got = RunCmd({"register", "-domain", accounts_.base_url()});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, c.err);
    EXPECT_THAT(got.out, ::testing::Not(HasSubstr("App Secret")));
  }
}

// The real program: the flag, the signal context and the exit status.
TEST_F(FeishuRegisterCommand, RealProgramExpiresWhenTheLinkRunsOut) {
  accounts_.SetBegin(5, 1);  // gone before the second poll
  base::SpawnOptions so;
  so.program = std::string(PARLEY_BIN_DIR) + "/parleyd";
  so.args = {"feishu", "register", "-domain", accounts_.base_url()};
  auto p = base::Process::Spawn(so);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  std::string out, err;
  char buf[4096];
  for (ssize_t n; (n = ::read((*p)->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  for (ssize_t n; (n = ::read((*p)->stderr_fd(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  auto st = (*p)->Wait(ctx);
  cancel();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(err, "parleyd feishu register: 链接已过期，请重新执行\n");
  EXPECT_THAT(out, HasSubstr("链接 1 秒后过期。等待确认...\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("█")));  // stdout is a pipe
}

}  // namespace
}  // namespace parleyd::cmd
