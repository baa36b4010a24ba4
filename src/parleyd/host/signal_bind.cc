#include "parleyd/host/signal_bind.h"

#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "base/text.h"
#include "parleyd/transport/signal/cli.h"
#include "parleyd/transport/signal/signal.h"

namespace parleyd::host {

namespace {

using base::Error;

constexpr const char* kInstallHint = "brew install signal-cli";
constexpr auto kListTimeout = std::chrono::seconds(30);

logx::Level levelOf(const std::string& w) {
  if (w == "debug") return logx::Level::kDebug;
  if (w == "warn") return logx::Level::kWarn;
  if (w == "error") return logx::Level::kError;
  return logx::Level::kInfo;
}

signalcli::LogOp logOpOf(const std::shared_ptr<logx::Logger>& log) {
  if (!log) return nullptr;
  return [log](const std::string& level, const std::string& message, const base::Json& fields) {
    logx::Fields out;
    if (fields.is_object()) {
      for (auto it = fields.begin(); it != fields.end(); ++it) out.push_back({it.key(), it.value()});
    }
    log->Log(levelOf(level), message, out);
  };
}

}  // namespace

base::Result<std::string> resolveSignalAccount(const hostproto::SignalConfig& cfg) {
  if (!cfg.Account.empty()) return cfg.Account;
  if (!cfg.Endpoint.empty()) return Error::New("signal config missing account");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kListTimeout);
  auto accounts = signalcli::ListAccounts(ctx, cfg.CLIPath, cfg.ConfigDir, "");
  cancel();
  if (!accounts.ok()) {
    if (accounts.error().Is(signalcli::errCLINotFound())) {
      return Error::WithCause(accounts.error().message() + "（安装后重试：" + kInstallHint + "）", accounts.error());
    }
    return accounts.error();
  }
  if (accounts->empty()) return ErrNotBound();
  return accounts->front();
}

TransportResult buildSignalTransport(const buildSpec& spec) {
  const hostproto::SignalConfig& c = *spec.Signal;
  auto account = resolveSignalAccount(c);
  if (!account.ok()) return account.error();
  signalcli::Options opts;
  opts.Account = *account;
  opts.AllowedNumbers = c.AllowedNumbers;
  opts.AllowAll = c.AllowAll;
  opts.Pairing = pairingGate(spec);
  opts.InboxDir = spec.ConversationCwd;
  opts.AttachmentsDir = c.AttachmentsDir;
  if (!c.Endpoint.empty()) {
    opts.Endpoint = c.Endpoint;
  } else {
    opts.Managed = signalcli::ManagedOptions{{c.CLIPath, c.ConfigDir, ""}, logOpOf(spec.Log)};
  }
  auto t = signalcli::Transport::New(std::move(opts));
  if (!t.ok()) return t.error();
  return transport::TransportPtr(std::move(*t));
}

Error removeSignalConfigDir(const std::string& dir) {
  if (Error e = checkSignalConfigDir(dir)) return e;
  std::error_code ec;
  // remove_all removes a symbolic link itself, never what it points to, and
  // does not descend through links.
  std::filesystem::remove_all(base::Clean(std::string(base::TrimSpace(dir))), ec);
  if (ec) return Error::New("signal logout: clear " + dir + ": " + ec.message());
  return Error();
}

Error checkSignalConfigDir(const std::string& dir) {
  const std::string trimmed(base::TrimSpace(dir));
  auto refuse = [&](const std::string& why) {
    return Error::New("signal logout: clear " + dir + ": refusing to delete " + why);
  };
  if (trimmed.empty()) return refuse("an empty path");
  if (trimmed.front() != '/') return refuse("a relative path");
  const std::string clean = base::Clean(trimmed);
  if (clean == "/") return refuse("the root directory");
  const std::string home = signalcli::homeDir();
  if (!home.empty()) {
    const std::string h = base::Clean(home);
    if (clean == h || h.rfind(clean + "/", 0) == 0) return refuse("the home directory");
  }
  return Error();
}

signalBindCoordinator::signalBindCoordinator(std::shared_ptr<hostproto::SignalConfig> cfg,
                                             std::shared_ptr<hostproto::Writer> out,
                                             std::shared_ptr<logx::Logger> log, std::shared_ptr<RebuildQueue> rebuild)
    : out_(std::move(out)), log_(logx::OrNop(std::move(log))), rebuild_(std::move(rebuild)), cfg_(std::move(cfg)) {
  if (!cfg_) cfg_ = std::make_shared<hostproto::SignalConfig>();
}

signalBindCoordinator::~signalBindCoordinator() {
  Cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void signalBindCoordinator::write(const hostproto::Event& ev) {
  if (out_) (void)out_->WriteFrame(ev);
}

void signalBindCoordinator::Adopt(const buildSpec& spec) {
  std::lock_guard<std::mutex> lock(mu_);
  if (spec.Signal) cfg_ = spec.Signal;
}

void signalBindCoordinator::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancel_) cancel_();
  cancel_ = nullptr;
  running_ = 0;
}

void signalBindCoordinator::Start(const base::Ctx& parent) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ != 0) {
    log_->Info("signal link already in progress, ignoring duplicate start");
    return;
  }
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  running_ = ++next_id_;
  threads_.emplace_back([this, ctx = ctx, id = running_] { link(ctx, id); });
}

void signalBindCoordinator::link(base::Ctx ctx, uint64_t id) {
  std::shared_ptr<hostproto::SignalConfig> cfg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cfg = cfg_;
  }
  const std::string cli_path = cfg->CLIPath, config_dir = cfg->ConfigDir;
  log_->Info("signal link: starting", {{"configDir", config_dir}});
  int attempt = 0;
  auto linked = signalcli::Link(ctx, cli_path, config_dir, "", "Orlix", [&](const std::string& uri) {
    write(hostproto::SignalQREvent{uri, ++attempt});
  });
  // The outcome is reported under the lock, after the link is marked as
  // ended, so a Start that follows the report is never taken for a duplicate.
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ == id) {
    cancel_ = nullptr;
    running_ = 0;
  }
  if (!linked.ok()) {
    const Error& err = linked.error();
    if (ctx->Done() && base::IsContextError(err)) {
      write(hostproto::SignalBindStatusEvent{"cancelled", ""});
    } else if (err.Is(signalcli::errCLINotFound())) {
      std::string text = err.message() + "（安装后重试：" + kInstallHint + "）";
      log_->Error("signal link failed", {{"err", text}});
      write(hostproto::SignalBindStatusEvent{"failed", text});
    } else if (err.Is(signalcli::errNoLinkURI())) {
      log_->Error("signal link failed: no device-link URI", {{"err", err.message()}});
      write(hostproto::SignalBindStatusEvent{
          "failed", "signal-cli 无法连接 Signal 服务器，未能生成关联二维码。请检查网络或代理设置后重试。（" +
                        err.message() + "）"});
    } else {
      log_->Error("signal link failed", {{"err", err.message()}});
      write(hostproto::SignalBindStatusEvent{"failed", err.message()});
    }
    return;
  }
  cfg->Account = *linked;
  write(hostproto::SignalBindStatusEvent{"confirmed", ""});
  write(hostproto::SignalBoundEvent{*linked});
  log_->Info("signal link confirmed", {{"account", *linked}});
  if (rebuild_) requestRebuild(*rebuild_);
}

base::Error signalBindCoordinator::LogoutAndClear(const std::string& reason) {
  Cancel();
  std::shared_ptr<hostproto::SignalConfig> cfg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cfg = cfg_;
  }
  // The account leaves signal-cli first (the runtime has stopped the managed
  // daemon that held it), so it is no longer listed; then an owned
  // configuration directory goes as a whole.
  if (cfg->OwnsConfigDir && !cfg->ConfigDir.empty()) {
    if (Error e = checkSignalConfigDir(cfg->ConfigDir)) return e;
  }
  if (cfg->Endpoint.empty()) {
    std::string account = cfg->Account;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kListTimeout);
    if (account.empty()) {
      auto listed = signalcli::ListAccounts(ctx, cfg->CLIPath, cfg->ConfigDir, "");
      if (listed.ok() && !listed->empty()) account = listed->front();
    }
    if (!account.empty()) {
      if (Error e = signalcli::DeleteLocalAccountData(ctx, cfg->CLIPath, cfg->ConfigDir, account)) {
        cancel();
        if (!cfg->OwnsConfigDir) return Error::Wrap("signal logout", e);
        log_->Warn("signal logout: deleteLocalAccountData failed", {{"err", e.message()}});
      } else {
        log_->Info("signal logout: removed the account from signal-cli", {{"account", account}});
      }
    }
    cancel();
  }
  if (cfg->OwnsConfigDir && !cfg->ConfigDir.empty()) {
    if (Error e = removeSignalConfigDir(cfg->ConfigDir)) return e;
    log_->Info("signal logout: cleared local account data", {{"configDir", cfg->ConfigDir}});
  } else {
    log_->Info("signal logout: leaving user-managed signal-cli data untouched");
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    cfg->Account.clear();
  }
  write(hostproto::SignalUnboundEvent{reason});
  return Error();
}

}  // namespace parleyd::host
