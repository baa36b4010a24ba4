#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace farhand::harness {

using base::Json;

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for pid with a time-out, killing it at the end; exit status or 128+signal.
int WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    usleep(2000);
  }
}

std::string ReadFd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string FarhandPath() { return std::string(PARLEY_BIN_DIR) + "/farhand"; }

ScratchDir::ScratchDir() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/farhand-test-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  path_ = made ? made : "";
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // Entries a test made unreadable must not stop the clean-up.
  nftw(path_.c_str(), [](const char* p, const struct stat* st, int, struct FTW*) {
        if (S_ISDIR(st->st_mode)) chmod(p, 0700);
        return 0;
      }, 16, FTW_PHYS);
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout) {
  RunResult result;
  ScratchDir scratch;
  std::string out_path = scratch.path() + "/out", err_path = scratch.path() + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = argv, envs = BuildEnv(env);
  std::vector<char*> cargs = CStrings(args), cenv = CStrings(envs);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return result;
  result.status = WaitPid(pid, timeout);
  result.out = ReadAll(out_path);
  result.err = ReadAll(err_path);
  return result;
}

std::unique_ptr<Helper> Helper::Start() { return Start(Options()); }

std::unique_ptr<Helper> Helper::Start(Options options) {
  // Writes to a helper that has exited must fail, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Helper> h(new Helper());
  h->scratch_ = std::make_unique<ScratchDir>();
  const std::string& root = h->scratch_->path();
  h->home_ = root + "/home";
  h->state_dir_ = root + "/state";
  h->work_ = root + "/work";
  h->stderr_path_ = root + "/stderr";
  mkdir(h->home_.c_str(), 0700);
  mkdir(h->work_.c_str(), 0755);
  std::map<std::string, std::string> env = options.env;
  if (options.set_home && !env.count("HOME")) env["HOME"] = h->home_;
  if (options.set_state_dir && !env.count("ORLIX_HELPER_STATE_DIR")) env["ORLIX_HELPER_STATE_DIR"] = h->state_dir_;

  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, h->stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {FarhandPath()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envs = BuildEnv(env);
  std::vector<char*> cargs = CStrings(args), cenv = CStrings(envs);
  int rc = posix_spawn(&h->pid_, args[0].c_str(), &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  close(out_pipe[1]);
  h->in_fd_ = in_pipe[1];
  h->out_fd_ = out_pipe[0];
  if (rc != 0) {
    close(h->in_fd_);
    close(h->out_fd_);
    h->in_fd_ = h->out_fd_ = -1;
    h->pid_ = -1;
    return nullptr;
  }
  h->reader_ = std::thread([p = h.get()] { p->ReadLoop(); });
  return h;
}

Helper::~Helper() {
  Wait();
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
}

void Helper::ReadLoop() {
  std::string buf;
  size_t scanned = 0;  // buf[0, scanned) holds no line feed
  char chunk[1 << 20];
  for (;;) {
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) {
        scanned = buf.size() - start;
        break;
      }
      std::string line = buf.substr(start, nl - start);
      start = nl + 1;
      Json j = Json::parse(line, nullptr, false);
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      if (j.is_object() && j.contains("id")) {
        uint64_t id = j["id"].is_number_unsigned() ? j["id"].get<uint64_t>() : 0;
        responses_[id] = std::move(j);
      } else if (j.is_object()) {
        notifications_.push_back(std::move(j));
      }
    }
    buf.erase(0, start);
    if (start > 0 && buf.empty()) scanned = 0;
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

void Helper::SendLine(const std::string& line) {
  std::string data = line + "\n";
  // Not under mu_: a helper that stops reading must not stop the reader.
  std::lock_guard<std::mutex> lock(in_mu_);
  if (in_fd_ < 0) return;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(in_fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

uint64_t Helper::Send(const std::string& method, const Json& params) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
  }
  Json req = {{"id", id}, {"method", method}};
  if (!params.is_null()) req["params"] = params;
  SendLine(req.dump());
  return id;
}

std::optional<Json> Helper::WaitResponse(uint64_t id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto it = responses_.find(id);
    if (it != responses_.end()) return it->second;
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      auto again = responses_.find(id);
      if (again != responses_.end()) return again->second;
      return std::nullopt;
    }
  }
}

Json Helper::Call(const std::string& method, const Json& params) {
  std::optional<Json> resp = WaitResponse(Send(method, params));
  return resp ? *resp : Json();
}

std::vector<Json> Helper::Notifications(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Json> out;
  for (const Json& n : notifications_) {
    if (n.value("method", "") == method) out.push_back(n);
  }
  return out;
}

std::vector<Json> Helper::WaitNotifications(const std::string& method, size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<Json> got = Notifications(method);
    if (got.size() >= n || std::chrono::steady_clock::now() > deadline) return got;
    std::unique_lock<std::mutex> lock(mu_);
    if (eof_) return got;
    cv_.wait_for(lock, 20ms);
  }
}

std::vector<std::string> Helper::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void Helper::CloseInput() {
  std::lock_guard<std::mutex> lock(in_mu_);
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

int Helper::Wait(std::chrono::milliseconds timeout) {
  CloseInput();
  std::lock_guard<std::mutex> wait_lock(wait_mu_);
  if (!status_) status_ = pid_ > 0 ? WaitPid(pid_, timeout) : -1;
  return *status_;
}

std::string Helper::Stderr() { return ReadAll(stderr_path_); }

std::string ReadAll(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out = ReadFd(fd);
  close(fd);
  return out;
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace farhand::harness
