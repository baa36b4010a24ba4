// `parleyd init`, `parleyd status` and `parleyd logs`.
#include "parleyd/cmd/standalone.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/path.h"
#include "parleyd/cmd/flags.h"
#include "parleyd/cmd/handlers.h"

namespace parleyd::cmd {

namespace {

constexpr auto kFollowInterval = std::chrono::milliseconds(500);

// loadConfigForReadOnlyCmd: the default configuration file.
base::Result<config::Config> LoadReadOnlyConfig() {
  auto path = config::DefaultConfigPath();
  if (!path.ok()) return path.error();
  return config::LoadConfig(*path);
}

// Copies what follows *offset in fd to out; advances *offset.
base::Error CopyFrom(int fd, off_t* offset, std::FILE* out) {
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, *offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    if (std::fwrite(buf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      return base::Error::New(std::string("write: ") + std::strerror(errno));
    }
    *offset += n;
  }
  if (std::fflush(out) != 0) return base::Error::New(std::string("write: ") + std::strerror(errno));
  return {};
}

}  // namespace

int Init(std::FILE* out, std::FILE* err) {
  config::TemplatePaths paths;
  base::Error e = config::GenerateTemplate(&paths);
  if (e.Is(config::ErrAlreadyInitialized())) {
    std::fprintf(err, "parleyd: %s already exists; refusing to overwrite\n", paths.ConfigPath.c_str());
    std::fprintf(err, "edit it directly, or remove it first if you want a fresh template\n");
    return 1;
  }
  if (e) {
    std::fprintf(err, "parleyd init: %s\n", e.message().c_str());
    return 1;
  }
  std::fprintf(out, "Created %s\n", paths.ConfigPath.c_str());
  if (!paths.CredentialsPath.empty()) std::fprintf(out, "Created %s (chmod 0600)\n", paths.CredentialsPath.c_str());
  std::fputs(
      "\n"
      "Next steps:\n"
      "  1. Edit the config to choose a transport (mock / feishu)\n"
      "  2. For feishu: fill in credentials.yaml or run\n"
      "       keyring set orlix-parleyd feishu_app_id\n"
      "       keyring set orlix-parleyd feishu_app_secret\n"
      "  3. Run: parleyd start\n",
      out);
  return 0;
}

int Status(std::FILE* out, std::FILE* err) {
  auto cfg = LoadReadOnlyConfig();
  if (!cfg.ok()) {
    std::fprintf(err, "parleyd status: %s\n", cfg.error().message().c_str());
    return 1;
  }
  std::optional<pid_t> pid = ReadPidFile(PidFilePath(cfg->Paths.State));
  if (!pid) {
    std::fprintf(out, "parleyd: not running (no pid file)\n");
    return 1;
  }
  if (!PidAlive(*pid)) {
    std::fprintf(out, "parleyd: stale pid %d (process not running)\n", static_cast<int>(*pid));
    return 1;
  }
  std::fprintf(out, "parleyd: running (pid %d)\n", static_cast<int>(*pid));
  std::fprintf(out, "  config: %s\n", base::Join(base::DirName(cfg->Paths.State), "config.yaml").c_str());
  std::fprintf(out, "  state:  %s\n", cfg->Paths.State.c_str());
  if (!cfg->Logging.File.empty()) std::fprintf(out, "  logs:   %s\n", cfg->Logging.File.c_str());
  return 0;
}

int Logs(const std::vector<std::string>& args, const base::Ctx& ctx, std::FILE* out, std::FILE* err) {
  FlagSet flags("logs");
  bool follow = false;
  flags.Bool("f", &follow, false, "follow the log file (like tail -f)");
  if (flags.Parse(args, err)) return kFlagErrorExit;
  auto cfg = LoadReadOnlyConfig();
  if (!cfg.ok()) {
    std::fprintf(err, "parleyd logs: %s\n", cfg.error().message().c_str());
    return 1;
  }
  const std::string& file = cfg->Logging.File;
  if (file.empty()) {
    std::fprintf(err, "parleyd logs: no log file configured (logging.file is empty)\n");
    return 1;
  }
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    std::fprintf(err, "parleyd logs: open %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  off_t offset = 0;
  if (base::Error e = CopyFrom(fd.get(), &offset, out)) {
    std::fprintf(err, "parleyd logs: %s\n", e.message().c_str());
    return 1;
  }
  if (!follow) return 0;
  // Follow: copy whatever was appended, twice a second, until interrupted.
  while (!ctx->WaitFor(kFollowInterval)) {
    if (base::Error e = CopyFrom(fd.get(), &offset, out)) {
      std::fprintf(err, "parleyd logs: %s\n", e.message().c_str());
      return 1;
    }
  }
  return 1;
}

int RunInit(const Args&) { return Init(stdout, stderr); }

int RunStatus(const Args&) { return Status(stdout, stderr); }

int RunLogs(const Args& args) {
  BlockStopSignals();
  SignalContext sig;
  return Logs(args, sig.ctx(), stdout, stderr);
}

}  // namespace parleyd::cmd
