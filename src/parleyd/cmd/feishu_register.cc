#include "parleyd/cmd/feishu_register.h"

#include <unistd.h>

#include "base/text.h"
#include "parleyd/cmd/flags.h"
#include "parleyd/cmd/handlers.h"
#include "parleyd/cmd/standalone.h"
#include "parleyd/termqr/termqr.h"
#include "parleyd/transport/feishu/register.h"

namespace parleyd::cmd {

namespace {

constexpr const char* kFeishuUsage =
    "usage: parleyd feishu <action>\n"
    "\n"
    "Actions:\n"
    "  register  扫码一键创建飞书应用，直接拿到 App ID / App Secret\n";

int feishuRegister(const std::vector<std::string>& args, const base::Ctx& ctx, const FeishuCommandIO& io) {
  FlagSet fs("feishu register");
  std::string domain;
  fs.String("domain", &domain, "", std::string("认证域名（默认 ") + feishu::kFeishuAccountsHost + "）");
  if (fs.Parse(args, io.err)) return kFlagErrorExit;

  std::fputs("正在向飞书开放平台申请一键创建链接...\n", io.out);
  std::fflush(io.out);
  feishu::RegisterOptions ro = feishu::GatewayRegisterOptions();
  ro.AccountsBaseURL = domain;
  ro.OnQRCode = [&](const std::string& link, int64_t lifetime) {
    std::fprintf(io.out, "\n用飞书扫描下面的链接（或在飞书中直接打开），按提示创建应用并确认权限：\n\n    %s\n",
                 link.c_str());
    if (io.out_is_terminal) {
      // The same link as a code to scan; text output stays as above.
      auto qr = termqr::Render(link);
      if (qr.ok()) std::fprintf(io.out, "\n%s", qr->c_str());
    }
    std::fprintf(io.out, "\n链接 %lld 秒后过期。等待确认...\n", static_cast<long long>(lifetime));
    std::fflush(io.out);
  };
  auto result = feishu::Register(ctx, ro);
  if (!result.ok()) {
    const feishu::RegisterError* re = feishu::AsRegisterError(result.error());
    if (re != nullptr && re->Code == "access_denied") {
      std::fputs("parleyd feishu register: 授权被拒绝\n", io.err);
    } else if (re != nullptr && re->Code == "expired_token") {
      std::fputs("parleyd feishu register: 链接已过期，请重新执行\n", io.err);
    } else {
      std::fprintf(io.err, "parleyd feishu register: %s\n", result.error().message().c_str());
    }
    return 1;
  }
  std::fprintf(io.out,
               "\n应用创建成功。请把下面两项写入凭据存储：\n\n"
               "  App ID:     %s\n"
               "  App Secret: %s\n\n"
               "推荐存入系统钥匙串：\n"
               "  security add-generic-password -s orlix-parleyd -a feishu_app_id     -w\n"
               "  security add-generic-password -s orlix-parleyd -a feishu_app_secret -w\n\n"
               "或写入 ~/.orlix/parleyd/credentials.yaml 的 feishu.appId / feishu.appSecret（文件权限 0600）。\n",
               result->AppID.c_str(), result->AppSecret.c_str());
  if (!result->OpenID.empty()) {
    // The registering user is the app's owner: admitted without pairing.
    std::fprintf(io.out, "\n你是这个应用的主人：请在 config.yaml 中把 transport.feishu.ownerOpenId 设为 %s\n",
                 result->OpenID.c_str());
  }
  if (result->TenantBrand == "lark") {
    std::fprintf(io.out, "\n检测到 Lark 租户：请在 config.yaml 中把 transport.feishu.baseUrl 设为 %s\n",
                 feishu::kLarkOpenBaseURL);
  }
  return 0;
}

}  // namespace

int Feishu(const std::vector<std::string>& args, const base::Ctx& ctx, const FeishuCommandIO& io) {
  if (args.empty()) {
    std::fputs(kFeishuUsage, io.err);
    return 2;
  }
  const std::string& action = args[0];
  if (action == "-h" || action == "help" || action == "--help") {
    std::fputs(kFeishuUsage, io.out);
    return 0;
  }
  if (action == "register") return feishuRegister({args.begin() + 1, args.end()}, ctx, io);
  std::fprintf(io.err, "parleyd feishu: unknown action %s\n\n%s", base::Quote(action).c_str(), kFeishuUsage);
  return 2;
}

int RunFeishu(const Args& args) {
  BlockStopSignals();
  SignalContext sig;
  FeishuCommandIO io;
  io.out_is_terminal = termqr::IsTerminal(STDOUT_FILENO);
  return Feishu(args, sig.ctx(), io);
}

}  // namespace parleyd::cmd
