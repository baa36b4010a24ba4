// `parleyd wechat login | status | logout`: binds, shows and forgets the
// WeChat account whose credentials the standalone WeChat transport reads from
// its state file (paths.wechatState).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "parleyd/cmd/flags.h"
#include "parleyd/cmd/handlers.h"
#include "parleyd/cmd/standalone.h"
#include "parleyd/ilink/client.h"
#include "parleyd/termqr/termqr.h"
#include "parleyd/transport/wechat/state.h"

namespace parleyd::cmd {

namespace {

constexpr const char* kUsage =
    "usage: parleyd wechat <action>\n"
    "\n"
    "Actions:\n"
    "  login     Generate a QR code and bind a WeChat account (requires iOS WeChat ≥ 8.0.70)\n"
    "  status    Show the currently bound account, if any\n"
    "  logout    Forget the bound account\n";

struct wechatConfig {
  config::Config cfg;
  std::shared_ptr<logger::Logger> log;
};

// loadConfigForWechat: the given configuration file (the default one when
// path is empty) and a logger from its level and file.
base::Result<wechatConfig> loadConfigForWechat(std::string path) {
  if (path.empty()) {
    auto p = config::DefaultConfigPath();
    if (!p.ok()) return base::Error::Wrap("load config", p.error());
    path = *p;
  }
  auto cfg = config::LoadConfig(path);
  if (!cfg.ok()) return base::Error::Wrap("load config", cfg.error());
  logger::NewResult log = logger::New(cfg->Logging.Level, cfg->Logging.File);
  if (log.error) return base::Error::Wrap("logger", log.error);
  return wechatConfig{std::move(*cfg), std::move(log.logger)};
}

// Flushes the logger when the command ends.
struct flushOnExit {
  std::shared_ptr<logger::Logger> log;
  ~flushOnExit() {
    if (log) log->Sync();
  }
};

std::string repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

void printQR(std::FILE* out, const std::string& content, bool draw) {
  if (!draw) return;
  auto block = termqr::Render(content);
  if (block.ok()) std::fputs(block->c_str(), out);
}

void printAccount(std::FILE* out, const ilink::Credentials& c, const std::string& state_path) {
  std::fprintf(out, "  ilink_bot_id:  %s\n", c.ilink_bot_id.c_str());
  std::fprintf(out, "  ilink_user_id: %s\n", c.ilink_user_id.c_str());
  std::fprintf(out, "  base_url:      %s\n", c.base_url.c_str());
  std::fprintf(out, "  state file:    %s\n", state_path.c_str());
}

}  // namespace

int WechatLogin(const std::vector<std::string>& args, const base::Ctx& ctx, std::FILE* out, std::FILE* err,
                bool draw_qr) {
  FlagSet flags("login");
  std::string config_path;
  flags.String("config", &config_path, "", "path to config.yaml (default: ~/.orlix/parleyd/config.yaml)");
  if (flags.Parse(args, err)) return kFlagErrorExit;
  auto loaded = loadConfigForWechat(config_path);
  if (!loaded.ok()) {
    std::fprintf(err, "parleyd wechat login: %s\n", loaded.error().message().c_str());
    return 1;
  }
  flushOnExit flush{loaded->log};
  const std::string& state_path = loaded->cfg.Paths.WechatState;
  auto store = wechat::stateStore::Open(state_path);
  if (!store.ok()) {
    std::fprintf(err, "parleyd wechat login: open state: %s\n", store.error().message().c_str());
    return 1;
  }
  if ((*store)->HasCredentials()) {
    std::fprintf(out, "WeChat account is already bound. Use `parleyd wechat logout` first if you want to re-bind.\n");
    return 0;
  }
  ilink::Options copts;
  copts.logger = loaded->log->Named("ilink");
  if (loaded->cfg.Transport.Wechat) copts.api_base_url = loaded->cfg.Transport.Wechat->APIBaseURL;
  auto client = ilink::Client::New(std::move(copts));

  std::fprintf(out, "Generating WeChat login QR code...\n");
  std::fflush(out);
  auto qr = client->GenerateQR(ctx);
  if (!qr.ok()) {
    std::fprintf(err, "parleyd wechat login: get QR: %s\n", qr.error().message().c_str());
    return 1;
  }
  std::fprintf(out, "\n┌%s┐\n", repeat("─", 66).c_str());
  std::fprintf(out, "│  请用 iPhone 微信扫码（要求微信版本 ≥ 8.0.70，Android 暂不支持）│\n");
  std::fprintf(out, "└%s┘\n", repeat("─", 66).c_str());
  std::fprintf(out, "\n在浏览器打开以下链接渲染二维码后用微信扫描：\n\n    %s\n\n等待扫码确认...\n\n",
               qr->img_content.c_str());
  printQR(out, qr->img_content, draw_qr);
  std::fflush(out);

  auto bound = client->WaitForBind(
      ctx, *qr, [&](const ilink::QRStatus& status, const ilink::QRCode* new_qr, const std::string& base) {
        if (status == "scaned") {
          std::fprintf(out, "已扫码，请在微信中确认...\n");
        } else if (status == "expired" && new_qr) {
          std::fprintf(out, "\n二维码已过期，已生成新的二维码：\n    %s\n\n", new_qr->img_content.c_str());
          printQR(out, new_qr->img_content, draw_qr);
        } else if (status == "confirmed") {
          std::fprintf(out, "已确认。正在保存凭据...\n");
        } else if (status == "scaned_but_redirect" && !base.empty()) {
          std::fprintf(out, "服务器路由切换至 %s\n", base.c_str());
        }
        std::fflush(out);
      });
  if (!bound.ok()) {
    if (ctx->Done() && base::IsContextError(bound.error())) {
      std::fprintf(out, "\n取消。\n");
    } else {
      std::fprintf(err, "parleyd wechat login: bind failed: %s\n", bound.error().message().c_str());
    }
    return 1;
  }
  const ilink::Credentials& creds = bound->credentials;
  if (base::Error e = (*store)->SetCredentials(creds)) {
    std::fprintf(err, "parleyd wechat login: persist credentials: %s\n", e.message().c_str());
    return 1;
  }
  std::fprintf(out, "\n✅ WeChat 账号绑定成功！\n");
  printAccount(out, creds, state_path);
  std::fprintf(out, "\n下一步：将 transport.name 设为 wechat，然后运行 parleyd start\n");
  return 0;
}

int WechatStatus(std::FILE* out, std::FILE* err) {
  auto loaded = loadConfigForWechat("");
  if (!loaded.ok()) {
    std::fprintf(err, "parleyd wechat status: %s\n", loaded.error().message().c_str());
    return 1;
  }
  flushOnExit flush{loaded->log};
  const std::string& state_path = loaded->cfg.Paths.WechatState;
  auto store = wechat::stateStore::Open(state_path);
  if (!store.ok()) {
    std::fprintf(err, "parleyd wechat status: %s\n", store.error().message().c_str());
    return 1;
  }
  if (!(*store)->HasCredentials()) {
    std::fprintf(out, "未绑定 WeChat 账号。运行 `parleyd wechat login` 进行绑定。\n");
    return 0;
  }
  std::fprintf(out, "WeChat 账号已绑定：\n");
  printAccount(out, (*store)->Credentials(), state_path);
  return 0;
}

int WechatLogout(std::FILE* out, std::FILE* err) {
  auto loaded = loadConfigForWechat("");
  if (!loaded.ok()) {
    std::fprintf(err, "parleyd wechat logout: %s\n", loaded.error().message().c_str());
    return 1;
  }
  flushOnExit flush{loaded->log};
  auto store = wechat::stateStore::Open(loaded->cfg.Paths.WechatState);
  if (!store.ok()) {
    std::fprintf(err, "parleyd wechat logout: %s\n", store.error().message().c_str());
    return 1;
  }
  if (!(*store)->HasCredentials()) {
    std::fprintf(out, "未绑定 WeChat 账号，无需登出。\n");
    return 0;
  }
  if (base::Error e = (*store)->Clear()) {
    std::fprintf(err, "parleyd wechat logout: %s\n", e.message().c_str());
    return 1;
  }
  std::fprintf(out, "已清除 WeChat 凭据。\n");
  return 0;
}

int Wechat(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    std::fputs(kUsage, err);
    return 2;
  }
  const std::string& action = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (action == "-h" || action == "help" || action == "--help") {
    std::fputs(kUsage, out);
    return 0;
  }
  if (action == "login") {
    BlockStopSignals();
    SignalContext sig;
    return WechatLogin(rest, sig.ctx(), out, err, termqr::IsTerminal(::fileno(out)));
  }
  if (action == "status") return WechatStatus(out, err);
  if (action == "logout") return WechatLogout(out, err);
  std::fprintf(err, "parleyd wechat: unknown action %s\n\n", base::Quote(action).c_str());
  std::fputs(kUsage, err);
  return 2;
}

int RunWechat(const Args& args) { return Wechat(args, stdout, stderr); }

}  // namespace parleyd::cmd
