#include "parleyd/transport/signal/cli.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"

namespace parleyd::signalcli {

namespace {

using base::Error;

constexpr size_t kMaxCLILine = 256 * 1024;
constexpr size_t kStderrKeep = 8192;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string proxyFromEnv() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    std::string v(base::TrimSpace(env(name)));
    if (!v.empty()) return v;
  }
  return "";
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Kills the process group when the context ends.
base::Subscription killOnCancel(const base::Ctx& ctx, base::Process* proc) {
  return ctx->OnCancel([proc] { (void)proc->SignalGroup(SIGKILL); });
}

// Reads lines from fd until its end (or a line over the limit) on the
// calling thread.
void readLines(int fd, const std::function<void(const std::string&)>& fn) {
  base::LineReader reader(fd, kMaxCLILine, 4096);
  for (;;) {
    auto line = reader.ReadLine(base::Background());
    if (!line.ok()) return;
    fn(*line);
  }
}

void readAll(int fd, std::string* out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out->append(buf, static_cast<size_t>(n));
  }
}

std::string exitText(const base::ExitStatus& st) { return st.String(); }

base::SpawnOptions spawnOf(const std::string& bin, const CLIOptions& opts, const std::vector<std::string>& rest) {
  cliCommand cmd = commandFor(bin, opts, rest);
  base::SpawnOptions so;
  so.program = bin;
  so.args = std::move(cmd.args);
  so.env_overrides = std::move(cmd.env);
  so.stdin_mode = base::Stdio::kNull;
  return so;
}

struct captured {
  std::string out, err;
  bool timed_out = false;
};

// Runs a command to its end with both outputs captured whole, bounded by the
// context and by timeout (the group is killed at either).
base::Result<captured> runCaptured(const base::Ctx& parent, const base::SpawnOptions& so,
                                   std::chrono::milliseconds timeout, const std::string& label) {
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  auto proc = base::Process::Spawn(so);
  if (!proc.ok()) {
    cancel();
    return Error::Wrap("signal: " + label + " failed", proc.error());
  }
  base::Process* p = proc->get();
  captured c;
  {
    base::Subscription kill = killOnCancel(ctx, p);
    std::thread err_reader([&] { readAll(p->stderr_fd(), &c.err); });
    readAll(p->stdout_fd(), &c.out);
    err_reader.join();
    auto st = p->Wait(base::Background());
    // Our own bound or the caller's deadline: either way signal-cli hung.
    c.timed_out = ctx->Done() && (!parent->Done() || parent->Err().Is(base::DeadlineExceeded()));
    cancel();
    if (c.timed_out) {
      return Error::New("signal: " + label + " timed out (another signal-cli may hold the account lock) (" +
                        tail(c.err) + ")");
    }
    if (parent->Done()) return parent->Err();
    if (!st.ok() || !st->success()) {
      std::string why = st.ok() ? exitText(*st) : st.error().message();
      return Error::New("signal: " + label + " failed: " + why + " (" + tail(c.err) + ")");
    }
  }
  return c;
}

}  // namespace

const Error& errCLINotFound() {
  static const Error e = Error::New("signal: signal-cli executable not found");
  return e;
}
const Error& errNoLinkURI() {
  static const Error e = Error::New(
      "signal: signal-cli produced no device-link URI (cannot reach the Signal servers — check the network or proxy)");
  return e;
}
const Error& errNoLinkedAccount() {
  static const Error e = Error::New("signal: no linked signal-cli account");
  return e;
}

std::optional<proxySetting> parseProxyURL(std::string_view raw) {
  std::string url(raw);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  size_t sep = url.find("://");
  std::string scheme = base::AsciiLower(url.substr(0, sep));
  if (scheme.empty()) return std::nullopt;
  for (char c : scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string_view rest = std::string_view(url).substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
      if (authority.find(':') != std::string_view::npos) return std::nullopt;
    }
    host = std::string(authority);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty() && !allDigits(port)) return std::nullopt;
  proxySetting p;
  p.host = host;
  p.socks = scheme == "socks" || scheme == "socks4" || scheme == "socks5" || scheme == "socks4a" || scheme == "socks5h";
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    p.port = std::stoi(std::string(port));
    if (p.port > 65535) return std::nullopt;
  } else {
    p.port = p.socks ? 1080 : (scheme == "https" ? 443 : 80);
  }
  return p;
}

std::string nonProxyHosts() {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "[::1]"};
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    std::string v = env(name);
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      if (comma == std::string::npos) comma = v.size();
      std::string_view entry = base::TrimSpace(std::string_view(v).substr(pos, comma - pos));
      if (!entry.empty()) hosts.emplace_back(entry);
      pos = comma + 1;
    }
  }
  std::string out;
  for (size_t i = 0; i < hosts.size(); i++) out += (i ? "|" : "") + hosts[i];
  return out;
}

std::vector<std::string> jvmProxyArgs(std::string_view proxy_url) {
  std::string raw(base::TrimSpace(proxy_url));
  if (raw.empty()) raw = proxyFromEnv();
  std::optional<proxySetting> p;
  if (!raw.empty()) p = parseProxyURL(raw);
  if (!p) return {"-Djava.net.useSystemProxies=true"};
  const std::string port = std::to_string(p->port);
  if (p->socks) return {"-DsocksProxyHost=" + p->host, "-DsocksProxyPort=" + port};
  return {"-Dhttps.proxyHost=" + p->host, "-Dhttps.proxyPort=" + port, "-Dhttp.proxyHost=" + p->host,
          "-Dhttp.proxyPort=" + port, "-Dhttp.nonProxyHosts=" + nonProxyHosts()};
}

std::vector<std::string> globalArgs(const CLIOptions& opts) {
  std::vector<std::string> args = jvmProxyArgs(opts.ProxyURL);
  if (!opts.ConfigDir.empty()) {
    args.push_back("--config");
    args.push_back(opts.ConfigDir);
  }
  return args;
}

bool isStartScript(const std::string& bin) {
  base::UniqueFd fd(::open(bin.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char head[2];
  ssize_t n = ::read(fd.get(), head, sizeof head);
  return n == 2 && head[0] == '#' && head[1] == '!';
}

cliCommand commandFor(const std::string& bin, const CLIOptions& opts, const std::vector<std::string>& rest) {
  cliCommand cmd;
  if (isStartScript(bin)) {
    std::string java_opts = env("JAVA_OPTS");
    for (const std::string& p : jvmProxyArgs(opts.ProxyURL)) java_opts += (java_opts.empty() ? "" : " ") + p;
    cmd.env.push_back({"JAVA_OPTS", java_opts});
    if (!opts.ConfigDir.empty()) {
      cmd.args.push_back("--config");
      cmd.args.push_back(opts.ConfigDir);
    }
  } else {
    cmd.args = globalArgs(opts);
  }
  cmd.args.insert(cmd.args.end(), rest.begin(), rest.end());
  return cmd;
}

std::string tail(std::string_view output) {
  std::string_view t = base::TrimSpace(output);
  if (t.empty()) return "no output";
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = t.find('\n', pos);
    lines.push_back(t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); i++) {
    if (i > first) out += " | ";
    out += lines[i];
  }
  return out;
}

std::vector<std::string> parseAccounts(std::string_view output) {
  std::string_view t = base::TrimSpace(output);
  auto parsed = base::ParseJSON(t);
  if (parsed.ok() && parsed->is_array()) {
    std::vector<std::string> out;
    bool valid = true;
    for (const base::Json& o : *parsed) {
      std::string number, account;
      if (!o.is_object() || base::GetString(o, "number", &number) || base::GetString(o, "account", &account)) {
        valid = false;
        break;
      }
      if (!number.empty()) {
        out.push_back(number);
      } else if (!account.empty()) {
        out.push_back(account);
      }
    }
    if (valid) return out;
  }
  static const std::regex kPhone(R"(\+\d{5,})");
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string text(t);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPhone); it != std::sregex_iterator(); ++it) {
    if (seen.insert(it->str()).second) out.push_back(it->str());
  }
  return out;
}

std::string findLinkURI(std::string_view line) {
  static constexpr std::string_view kPrefix = "sgnl://linkdevice";
  size_t pos = line.find(kPrefix);
  if (pos == std::string_view::npos) return "";
  size_t end = pos + kPrefix.size();
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) end++;
  if (end == pos + kPrefix.size()) return "";  // at least one character follows
  return std::string(line.substr(pos, end - pos));
}

std::string homeDir() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::vector<std::string> cliCandidatePaths() {
  std::vector<std::string> out = {"/opt/homebrew/bin/signal-cli", "/usr/local/bin/signal-cli",
                                  "/opt/local/bin/signal-cli"};
  std::string home = homeDir();
  if (!home.empty()) out.push_back(base::Join(home, ".local/bin/signal-cli"));
  return out;
}

base::Result<std::string> DiscoverCLI(const std::string& path) {
  if (!path.empty()) {
    if (isExecutableFile(path)) return path;
    return Error::WithCause(errCLINotFound().message() + ": " + path + " is not an executable file", errCLINotFound());
  }
  auto found = base::LookPath("signal-cli");
  if (found.ok() && isExecutableFile(*found)) return *found;
  for (const std::string& c : cliCandidatePaths()) {
    if (isExecutableFile(c)) return c;
  }
  return errCLINotFound();
}

base::Result<std::vector<std::string>> ListAccounts(const base::Ctx& ctx, const std::string& path,
                                                    const std::string& config_dir, const std::string& proxy_url) {
  auto bin = DiscoverCLI(path);
  if (!bin.ok()) return bin.error();
  auto run = runCaptured(ctx, spawnOf(*bin, {*bin, config_dir, proxy_url}, {"--output=json", "listAccounts"}),
                         kListAccountsTimeout, "listAccounts");
  if (!run.ok()) return run.error();
  return parseAccounts(run->out);
}

base::Error DeleteLocalAccountData(const base::Ctx& ctx, const std::string& path, const std::string& config_dir,
                                   const std::string& account) {
  auto bin = DiscoverCLI(path);
  if (!bin.ok()) return bin.error();
  auto run = runCaptured(ctx,
                         spawnOf(*bin, {*bin, config_dir, ""},
                                 {"-a", account, "deleteLocalAccountData", "--ignore-registered"}),
                         kListAccountsTimeout, "deleteLocalAccountData");
  return run.ok() ? Error() : run.error();
}

base::Result<std::string> Link(const base::Ctx& ctx, const std::string& path, const std::string& config_dir,
                               const std::string& proxy_url, const std::string& device_name,
                               const std::function<void(const std::string& uri)>& on_uri) {
  auto bin = DiscoverCLI(path);
  if (!bin.ok()) return bin.error();
  base::SpawnOptions so =
      spawnOf(*bin, {*bin, config_dir, proxy_url}, {"link", "-n", device_name.empty() ? "Orlix" : device_name});
  auto proc = base::Process::Spawn(so);
  if (!proc.ok()) return Error::Wrap("signal link: start " + *bin, proc.error());
  base::Process* p = proc->get();
  base::Subscription kill = killOnCancel(ctx, p);

  std::atomic<bool> saw_uri{false};
  std::mutex mu;  // serialises the callback and guards kept_err
  std::string kept_err;
  auto scan = [&](const std::string& line) {
    std::string uri = findLinkURI(line);
    if (uri.empty()) return;
    saw_uri.store(true);
    std::lock_guard<std::mutex> lock(mu);
    if (on_uri) on_uri(uri);
  };
  std::thread err_reader([&] {
    readLines(p->stderr_fd(), [&](const std::string& line) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (kept_err.size() < kStderrKeep) kept_err += line + "\n";
      }
      scan(line);
    });
  });
  readLines(p->stdout_fd(), scan);
  err_reader.join();
  auto st = p->Wait(base::Background());
  if (!st.ok() || !st->success()) {
    if (ctx->Done()) return ctx->Err();
    std::string why = st.ok() ? exitText(*st) : st.error().message();
    if (saw_uri.load()) return Error::New("signal link: " + why + " (" + tail(kept_err) + ")");
    return Error::WithCause(errNoLinkURI().message() + ": " + why + " (" + tail(kept_err) + ")", errNoLinkURI());
  }
  if (!saw_uri.load()) return errNoLinkURI();
  auto accounts = ListAccounts(ctx, *bin, config_dir, proxy_url);
  if (!accounts.ok()) return accounts.error();
  if (accounts->empty()) return errNoLinkedAccount();
  return accounts->back();
}

std::string defaultAttachmentsDir(const std::string& config_dir) {
  if (!config_dir.empty()) return base::Join(config_dir, "attachments");
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty()) return base::Join(xdg, "signal-cli/attachments");
  std::string home = homeDir();
  if (home.empty()) return "";
  return base::Join(home, ".local/share/signal-cli/attachments");
}

}  // namespace parleyd::signalcli
