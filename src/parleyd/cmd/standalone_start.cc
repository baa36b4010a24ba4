// `parleyd start`: runs one chat transport in the foreground with the
// conversation pipeline behind it (file-backed session store, agent client
// and pool, slash commands, conversation router).
#include <unistd.h>

#include <algorithm>

#include "base/file.h"

#include "parleyd/cmd/flags.h"
#include "parleyd/cmd/handlers.h"
#include "parleyd/cmd/standalone.h"
#include "parleyd/command/command.h"
#include "parleyd/hostclient/factory.h"
#include "parleyd/hostclient/pool.h"
#include "parleyd/router/router.h"
#include "parleyd/state/state.h"

namespace parleyd::cmd {

namespace {

void PrintBanner(std::FILE* out, const std::string& config_path, const transport::Transport& tr,
                 const config::Credentials& creds, const config::Config& cfg, int pool_size) {
  std::fprintf(out, "parleyd %s\n", PARLEY_VERSION);
  std::fprintf(out, "  config:      %s\n", config_path.c_str());
  std::fprintf(out, "  transport:   %s\n", tr.Name().c_str());
  std::fprintf(out, "  credentials: %s\n", creds.Source.c_str());
  std::fprintf(out, "  state:       %s\n", cfg.Paths.State.c_str());
  std::fprintf(out, "  log level:   %s\n", cfg.Logging.Level.c_str());
  if (!cfg.Logging.File.empty()) std::fprintf(out, "  log file:    %s\n", cfg.Logging.File.c_str());
  std::fprintf(out, "  pool size:   %d\n", pool_size);
  std::fprintf(out, "\n");
  std::fflush(out);
}

int AlreadyRunning(std::FILE* err, pid_t pid) {
  std::fprintf(err, "parleyd start: already running (pid %d)\n", static_cast<int>(pid));
  return 1;
}

}  // namespace

int Start(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, int in_fd, int out_fd) {
  FlagSet flags("start");
  std::string config_path, transport_name;
  flags.String("config", &config_path, "", "path to config.yaml (default: ~/.orlix/parleyd/config.yaml)");
  flags.String("transport", &transport_name, "", "override transport name (mock | feishu)");
  if (flags.Parse(args, err)) return kFlagErrorExit;

  if (config_path.empty()) {
    auto p = config::DefaultConfigPath();
    if (!p.ok()) {
      std::fprintf(err, "parleyd start: %s\n", p.error().message().c_str());
      return 1;
    }
    config_path = *p;
  }
  auto cfg = config::LoadConfig(config_path);
  if (!cfg.ok()) {
    std::fprintf(err, "parleyd start: load config: %s\n", cfg.error().message().c_str());
    return 1;
  }
  if (!transport_name.empty()) cfg->Transport.Name = transport_name;

  // Two gateways must never share one state file.
  const std::string pid_path = PidFilePath(cfg->Paths.State);
  if (auto other = ReadPidFile(pid_path); other && *other != ::getpid() && PidAlive(*other)) {
    return AlreadyRunning(err, *other);
  }

  auto creds = config::LoadCredentials();
  if (!creds.ok()) {
    std::fprintf(err, "parleyd start: load credentials: %s\n", creds.error().message().c_str());
    return 1;
  }
  auto made = logger::New(cfg->Logging.Level, cfg->Logging.File);
  if (made.error) {
    std::fprintf(err, "parleyd start: logger: %s\n", made.error.message().c_str());
    return 1;
  }
  std::shared_ptr<logger::Logger> log = made.logger;
  struct SyncAtExit {
    std::shared_ptr<logger::Logger> log;
    ~SyncAtExit() { log->Sync(); }
  } sync_at_exit{log};

  auto tr = BuildTransport(*cfg, *creds, log, in_fd, out_fd);
  if (!tr.ok()) {
    std::fprintf(err, "parleyd start: transport: %s\n", tr.error().message().c_str());
    return 1;
  }

  // The conversation pipeline. The agent works in the conversation
  // directory, which must exist before the first agent starts.
  if (base::Error e = base::MakeDirs(cfg->Paths.ConversationCwd, 0755)) {
    log->Warn("create conversation dir", {{"path", cfg->Paths.ConversationCwd}, {"error", e.message()}});
  }
  auto store = state::NewFileStore(cfg->Paths.State, log);
  hostclient::ClientChoice choice;
  choice.Protocol = cfg->HostClient.AgentProtocol;
  hostclient::local::Options& agent = choice.RPC;
  agent.Bin = cfg->HostClient.CodingAgentBin;  // "orlix" on PATH when empty
  agent.HandshakeTimeout = cfg->HostClient.HandshakeTimeout;
  agent.CloseTimeout = cfg->HostClient.CloseTimeout;
  agent.EnableHostBridge = true;
  agent.DropEnv = config::CredentialEnvNames();
  hostclient::acp::Options& acpAgent = choice.ACP;
  acpAgent.Bin = cfg->HostClient.CodingAgentBin;
  acpAgent.Args = cfg->HostClient.CodingAgentArgs;
  acpAgent.HandshakeTimeout = cfg->HostClient.HandshakeTimeout;
  acpAgent.CloseTimeout = cfg->HostClient.CloseTimeout;
  acpAgent.DropEnv = config::CredentialEnvNames();
  acpAgent.FsRoot = cfg->Paths.ConversationCwd;
  (void)hostclient::acp::ParsePermission(cfg->HostClient.Permission, &acpAgent.Permissions);
  auto client = hostclient::NewClient(std::move(choice));
  if (!client.ok()) {
    std::fprintf(err, "parleyd start: %s\n", client.error().message().c_str());
    return 1;
  }
  const int pool_size = std::max(1, cfg->HostClient.PoolMaxSize);
  auto pool = std::make_shared<hostclient::ProcessPool>(*client, pool_size);
  pool->SetQueueTimeout(cfg->HostClient.QueueTimeout);
  std::unique_ptr<router::Router> rt =
      router::New(*tr, command::NewRouter(), store, pool, cfg->Paths.ConversationCwd);

  // Shutdown order on every way out from here: run context, PID file,
  // router, pool (the logger is synced last by sync_at_exit).
  PidFile pid_file;
  std::unique_ptr<SignalContext> sig;
  auto shutdown = [&] {
    if (sig) sig->Cancel();
    pid_file.Remove();
    rt->Shutdown();
    if (base::Error e = pool->Shutdown(base::Background())) log->Warn("pool shutdown", {{"error", e.message()}});
    sig.reset();
  };

  pid_t running = 0;
  if (base::Error e = pid_file.Acquire(pid_path, &running)) {
    log->Warn("write pid file", {{"path", pid_path}, {"error", e.message()}});
  } else if (running != 0) {
    shutdown();
    return AlreadyRunning(err, running);
  }

  PrintBanner(out, config_path, **tr, *creds, *cfg, pool_size);
  sig = std::make_unique<SignalContext>();
  log->Info("starting transport",
            {{"name", cfg->Transport.Name}, {"config", config_path}, {"credentials_source", creds->Source}});
  base::Error run_err = (*tr)->Start(sig->ctx(), rt.get());
  int status = 0;
  if (run_err && !base::IsContextError(run_err)) {
    log->Error("transport stopped with error", {{"error", run_err.message()}});
    status = 1;
  } else {
    log->Info("parleyd shut down cleanly");
  }
  shutdown();
  return status;
}

int RunStart(const Args& args) {
  // Only the signal watcher may take SIGINT/SIGTERM: block them before any
  // thread of the run exists so every later thread inherits the mask.
  BlockStopSignals();
  return Start(args, stdout, stderr, 0, 1);
}

}  // namespace parleyd::cmd
