#include "farhand/proc/proc_tasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "farhand/protocol/protocol.h"
#include "farhand/server/binding.h"
#include "farhand/os/fsutil.h"
#include "farhand/os/proc_stat.h"
#include "farhand/os/spawn.h"

extern char** environ;

namespace farhand::server {

using base::Error;
using base::Json;
using base::OJson;
using protocol::Errorf;

namespace {

constexpr int64_t kMaxChunk = 1 << 20;  // 1 MiB

// The wrapper that runs the command in the user's login shell and records its
// exit code atomically. $1 is the command, $2 the path of the "exit" file, $3
// the absolute path of mv: the wrapper's own commands must not depend on the
// PATH the caller gave the command (printf is built into the shell).
constexpr const char* kWrapperScript =
    "\"${SHELL:-/bin/sh}\" -l -c \"$1\"\n"
    "code=$?\n"
    "printf %s \"$code\" > \"$2.tmp\" && \"$3\" -f \"$2.tmp\" \"$2\"\n"
    "exit \"$code\"";

// The absolute path of mv: the usual places first, then the directories of
// the helper's own PATH.
const std::string& MvPath() {
  static const std::string path = [] {
    for (const char* p : {"/bin/mv", "/usr/bin/mv"}) {
      if (::access(p, X_OK) == 0) return std::string(p);
    }
    const char* env_path = ::getenv("PATH");
    std::string_view rest = env_path ? env_path : "";
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir + "/mv";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string("/bin/mv");
  }();
  return path;
}


int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes path via path + ".tmp" (mode 600) and a rename.
Error WriteViaTemp(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return MapFsError(errno, "open", tmp);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return MapFsError(e, "write", tmp);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return MapFsError(e, "sync", tmp);
  }
  if (::close(fd) != 0) return MapFsError(errno, "close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return MapFsError2(errno, "rename", tmp, path);
  return Error();
}

// A decimal integer with optional sign, as the exit file holds it.
std::optional<int64_t> ParseExitCode(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<std::string> NewTaskId() {
  unsigned char buf[8];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf(protocol::kEIO, "getrandom: " + ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char c : buf) {
    id.push_back(hex[c >> 4]);
    id.push_back(hex[c & 15]);
  }
  return id;
}

// The helper's environment with the requested entries applied; a requested
// name replaces the inherited entry of that name.
std::vector<std::string> TaskEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  for (const auto& [name, value] : env) {
    std::string prefix = name + "=";
    std::string entry = prefix + value;
    auto it = std::find_if(out.begin(), out.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    if (it != out.end()) {
      *it = entry;
      out.erase(std::remove_if(it + 1, out.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }),
                out.end());
    } else {
      out.push_back(entry);
    }
  }
  return out;
}

// Starts the wrapper as the leader of a new session. Returns 0 or an errno.
int StartWrapper(const std::string& command, const std::string& cwd, const std::string& exit_path, int log_fd,
                 std::vector<std::string> env, pid_t* pid) {
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.argv = {"/bin/sh", "-c", kWrapperScript, "orlix-task", command, exit_path, MvPath()};
  spec.env = std::move(env);
  spec.cwd = cwd;
  spec.stdout_fd = log_fd;
  spec.stderr_fd = log_fd;
  return SpawnSession(spec, pid);
}

}  // namespace

bool ValidTaskId(const std::string& id) {
  if (id.size() < 8 || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

size_t CompleteUtf8Prefix(std::string_view data) {
  size_t n = data.size();
  // Look back over at most three continuation bytes for the lead byte.
  size_t i = n;
  size_t conts = 0;
  while (i > 0 && conts < 3 && (static_cast<unsigned char>(data[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++conts;
  }
  if (i == 0) return n;
  unsigned char lead = static_cast<unsigned char>(data[i - 1]);
  size_t need;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
  } else {
    return n;  // ASCII or an invalid byte: nothing can complete it
  }
  if (conts >= need) return n;  // complete (or an over-long run: invalid anyway)
  if (conts >= 1) {
    // The second byte must be one that a valid character can continue with.
    unsigned char second = static_cast<unsigned char>(data[i]);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F)) {
      return n;
    }
  }
  return i - 1;
}

TaskManager::TaskManager(std::string state_dir, Executor* executor, TaskOptions opts)
    : state_dir_(std::move(state_dir)), executor_(executor), opts_([&] {
  if (!opts.now_ms) opts.now_ms = SystemNowMs;
  if (opts.proc_root.empty()) opts.proc_root = "/proc";
  return std::move(opts);
}()) {
}

TaskManager::~TaskManager() = default;

std::string TaskManager::TasksDir() const { return Join(state_dir_, "tasks"); }

base::Result<std::string> TaskManager::CheckedDir(const Json& params) const {
  std::string id;
  ParamReader r(params);
  r.String("id", &id);
  if (r.error()) return r.error();
  if (!ValidTaskId(id)) return Errorf(protocol::kEINVAL, "invalid task id");
  return Join(TasksDir(), id);
}

base::Result<TaskManager::Meta> TaskManager::ReadMeta(const std::string& dir) const {
  std::string path = Join(dir, "meta.json");
  std::optional<std::string> raw = ReadSmallFile(path);
  if (!raw) return MapFsError(errno, "open", path);
  base::Result<Json> doc = base::ParseJSON(*raw);
  if (!doc.ok()) return Errorf(protocol::kEIO, "decode " + path + ": " + doc.error().message());
  if (!doc->is_object()) return Errorf(protocol::kEIO, "decode " + path + ": not an object");
  Meta m;
  Error err;
  if (!err) err = base::GetString(*doc, "id", &m.id);
  if (!err) err = base::GetString(*doc, "command", &m.command);
  if (!err) err = base::GetString(*doc, "cwd", &m.cwd);
  if (!err) err = base::GetInt64(*doc, "pid", &m.pid);
  if (!err) err = base::GetInt64(*doc, "startedMs", &m.started_ms);
  if (err) return Errorf(protocol::kEIO, "decode " + path + ": " + err.message());
  return m;
}

bool TaskManager::IsLive(const std::string& dir, int64_t pid) const {
  if (pid <= 1 || pid > INT32_MAX) return false;
  // The task runs while its process group has a member that has not ended,
  // also after the wrapper itself has gone ("cmd &", a daemon, a wrapper
  // killed by the system). A group id cannot be reused while the group
  // exists; the identity only guards against a later, unrelated process
  // that was given the leader's pid and leads a group of that id.
  if (!GroupRunning(pid)) return false;
  std::optional<std::string> recorded = ReadSmallFile(Join(dir, "identity"));
  if (!recorded || recorded->empty()) return true;  // written before identities: the group decides
  std::string current = ProcessIdentity(opts_.proc_root, static_cast<pid_t>(pid));
  return current.empty() || current == *recorded;
}

bool TaskManager::GroupRunning(int64_t pid) const {
  pid_t pgid = static_cast<pid_t>(pid);
  if (::kill(-pgid, 0) != 0) return false;
  std::optional<ProcStat> leader = ReadProcStat(opts_.proc_root, pgid);
  if (leader && !leader->zombie() && leader->pgrp == pgid) return true;
  // The leader has gone; look for a member that has not ended yet.
  DIR* d = ::opendir(opts_.proc_root.c_str());
  if (!d) return true;  // cannot tell: the group still answers signals
  bool running = false;
  while (dirent* e = ::readdir(d)) {
    pid_t p = 0;
    const char* name = e->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), p);
    if (ec != std::errc() || *end != '\0' || p <= 0) continue;
    std::optional<ProcStat> ps = ReadProcStat(opts_.proc_root, p);
    if (ps && ps->pgrp == pgid && !ps->zombie()) {
      running = true;
      break;
    }
  }
  ::closedir(d);
  return running;
}

TaskManager::TaskState TaskManager::StatusOf(const std::string& dir, const Meta& meta) const {
  TaskState st;
  OJson& j = st.json;
  j["id"] = meta.id;
  j["command"] = meta.command;
  j["cwd"] = meta.cwd;
  j["pid"] = meta.pid;
  j["startedMs"] = meta.started_ms;
  std::string state = "unverifiable";
  std::optional<int64_t> exit_code;
  if (std::optional<std::string> raw = ReadSmallFile(Join(dir, "exit"))) {
    exit_code = ParseExitCode(base::TrimSpace(*raw));
  }
  // A group that lives on after the exit code was recorded is still the
  // task's: live until its last member has ended.
  if (IsLive(dir, meta.pid)) {
    state = "live";
    st.live = true;
    exit_code.reset();
  } else if (exit_code) {
    state = "exited";
  }
  j["state"] = state;
  if (exit_code) j["exitCode"] = *exit_code;
  struct stat sb;
  j["outputSize"] = ::stat(Join(dir, "output.log").c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : 0;
  return st;
}

MethodResult TaskManager::Spawn(const Json& params) {
  std::string command, cwd;
  std::map<std::string, std::string> env;
  ParamReader r(params);
  r.String("command", &command).String("cwd", &cwd).StringMap("env", &env);
  if (r.error()) return r.error();
  if (base::TrimSpace(command).empty()) return Errorf(protocol::kEINVAL, "command is required");
  if (Error err = CheckAbsolute(cwd)) return err;
  struct stat sb;
  if (::stat(cwd.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    return Errorf(protocol::kENOENT, "working directory does not exist: " + cwd);
  }
  base::Result<std::string> id = NewTaskId();
  if (!id.ok()) return id.error();
  std::string dir = Join(TasksDir(), *id);
  if (Error err = MakeAll(dir, 0700)) return err;
  std::string log_path = Join(dir, "output.log");
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return MapFsError(errno, "open", log_path);

  pid_t pid = -1;
  int rc = StartWrapper(command, cwd, Join(dir, "exit"), log_fd, TaskEnvironment(env), &pid);
  ::close(log_fd);
  if (rc != 0) {
    (void)RemoveTree(dir);
    return Errorf(protocol::kEIO, "failed to start: " + ErrnoText(rc));
  }
  // The wrapper is our unreaped child, so its pid cannot have been reused.
  auto abandon = [&](const Error& err) -> MethodResult {
    ::kill(-pid, SIGKILL);
    reaper_.Add(pid);
    return err;
  };
  std::string identity = ProcessIdentity(opts_.proc_root, pid);
  if (identity.empty()) return abandon(Errorf(protocol::kEIO, "cannot read the start time of process " + std::to_string(pid)));
  if (Error err = WriteViaTemp(Join(dir, "identity"), identity)) return abandon(err);
  Meta meta{*id, command, cwd, pid, opts_.now_ms()};
  OJson mj;
  mj["id"] = meta.id;
  mj["command"] = meta.command;
  mj["cwd"] = meta.cwd;
  mj["pid"] = meta.pid;
  mj["startedMs"] = meta.started_ms;
  if (Error err = WriteViaTemp(Join(dir, "meta.json"), base::EncodeJSON(mj, {.html_safe = true}))) return abandon(err);
  reaper_.Add(pid);
  return StatusOf(dir, meta).json;
}

MethodResult TaskManager::Status(const Json& params) {
  base::Result<std::string> dir = CheckedDir(params);
  if (!dir.ok()) return dir.error();
  base::Result<Meta> meta = ReadMeta(*dir);
  if (!meta.ok()) return meta.error();
  return StatusOf(*dir, *meta).json;
}

MethodResult TaskManager::List(const Json& params) {
  if (Error err = RequireObjectOrAbsent(params)) return err;
  std::string tasks_dir = TasksDir();
  OJson result;
  result["tasks"] = OJson::array();
  DIR* d = ::opendir(tasks_dir.c_str());
  if (!d) {
    if (errno == ENOENT) return result;
    return MapFsError(errno, "open", tasks_dir);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::vector<std::pair<int64_t, OJson>> found;
  for (const std::string& name : names) {
    std::string dir = Join(tasks_dir, name);
    struct stat sb;
    if (::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) continue;
    base::Result<Meta> meta = ReadMeta(dir);
    if (!meta.ok()) continue;
    found.emplace_back(meta->started_ms, StatusOf(dir, *meta).json);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) result["tasks"].push_back(std::move(f.second));
  return result;
}

struct TaskManager::ReadWait {
  std::string dir, log_path;
  Meta meta;
  int64_t offset = 0;
  int64_t chunk = kMaxChunk;
  base::Clock::time_point deadline;
  Call call;
  bool looked = false;  // the first full look has been made
};

// A cheap look between full ones, so that thousands of waiting reads cost
// little: the log has not grown past the offset, no exit code has been
// recorded and the process group still answers signals. Reads waiting on the
// same task share one look per few milliseconds.
bool TaskManager::NothingNew(const ReadWait& w) const {
  constexpr auto kFresh = std::chrono::milliseconds(20);
  auto now = base::Clock::now();
  Glance g;
  bool cached = false;
  {
    std::lock_guard<std::mutex> lock(glances_mu_);
    auto it = glances_.find(w.dir);
    if (it != glances_.end() && now - it->second.at < kFresh) {
      g = it->second;
      cached = true;
    }
  }
  if (!cached) {
    g.at = now;
    struct stat sb;
    g.log_size = ::stat(w.log_path.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : 0;
    g.exit_recorded = ::access(Join(w.dir, "exit").c_str(), F_OK) == 0;
    g.group = w.meta.pid > 1 && w.meta.pid <= INT32_MAX && ::kill(-static_cast<pid_t>(w.meta.pid), 0) == 0;
    std::lock_guard<std::mutex> lock(glances_mu_);
    if (glances_.size() >= 1024) glances_.clear();
    glances_[w.dir] = g;
  }
  return g.log_size <= w.offset && !g.exit_recorded && g.group;
}

void TaskManager::Read(const Json& params, const Call& call) {
  std::string id;
  int64_t offset = 0, wait_ms = 0, max_bytes = 0;
  ParamReader r(params);
  r.String("id", &id).Int64("offset", &offset).Int("waitMs", &wait_ms).Int("maxBytes", &max_bytes);
  if (r.error()) return call.Reply(r.error());
  if (!ValidTaskId(id)) return call.Reply(Errorf(protocol::kEINVAL, "invalid task id"));
  auto w = std::make_shared<ReadWait>(ReadWait{Join(TasksDir(), id), "", {}, offset, kMaxChunk, {}, call, false});
  base::Result<Meta> meta = ReadMeta(w->dir);
  if (!meta.ok()) return call.Reply(meta.error());
  w->meta = std::move(*meta);
  int64_t max_wait = opts_.max_read_wait.count();
  std::chrono::milliseconds wait(wait_ms <= 0 ? 0 : std::min(wait_ms, max_wait));
  w->chunk = (max_bytes >= 1 && max_bytes <= kMaxChunk) ? max_bytes : kMaxChunk;
  w->log_path = Join(w->dir, "output.log");
  if (offset < 0) return call.Reply(Errorf(protocol::kEIO, "read " + w->log_path + ": negative offset"));
  w->deadline = base::Clock::now() + wait;
  ReadAttempt(std::move(w));
}

// One look at the log. Without output from a live task the next look is a
// timer entry, so a waiting read holds no thread.
void TaskManager::ReadAttempt(std::shared_ptr<ReadWait> w) {
  auto start = base::Clock::now();
  if (w->looked && executor_ && start < w->deadline && NothingNew(*w)) {
    auto pause = std::min<base::Clock::duration>(opts_.read_poll_interval, w->deadline - start);
    executor_->After(std::chrono::ceil<std::chrono::milliseconds>(pause), [self = shared_from_this(), w] {
      RunGuarded(w->call, [&] { self->ReadAttempt(w); });
    });
    return;
  }
  w->looked = true;
  std::string data;
  int fd = ::open(w->log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return w->call.Reply(MapFsError(errno, "open", w->log_path));
  if (fd >= 0) {
    data.resize(static_cast<size_t>(w->chunk));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::pread(fd, data.data() + got, data.size() - got,
                          static_cast<off_t>(w->offset + static_cast<int64_t>(got)));
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return w->call.Reply(MapFsError(e, "read", w->log_path));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(got);
  }
  TaskState status = StatusOf(w->dir, w->meta);
  if (!data.empty()) {
    // A character split by the end of this chunk is left for the next read
    // while more output may follow, so neither chunk carries half of it.
    bool more_may_follow = status.live || static_cast<int64_t>(data.size()) == w->chunk;
    size_t keep = CompleteUtf8Prefix(data);
    if (more_may_follow && keep < data.size()) {
      if (keep > 0) {
        data.resize(keep);
      } else if (static_cast<int64_t>(data.size()) < w->chunk) {
        data.clear();  // only the start of a character so far: wait for the rest
      }
      // else: the chunk is smaller than the character; hand out its bytes.
    }
  }
  auto now = base::Clock::now();
  if (data.empty() && status.live && now < w->deadline && executor_) {
    auto pause = std::min<base::Clock::duration>(opts_.read_poll_interval, w->deadline - now);
    auto self = shared_from_this();
    executor_->After(std::chrono::ceil<std::chrono::milliseconds>(pause), [self, w] {
      RunGuarded(w->call, [&] { self->ReadAttempt(w); });
    });
    return;
  }
  OJson result;
  result["data"] = data;
  result["nextOffset"] = w->offset + static_cast<int64_t>(data.size());
  result["status"] = std::move(status.json);
  w->call.Reply(std::move(result));
}

void TaskManager::Kill(const Json& params, const Call& call) {
  base::Result<std::string> dir = CheckedDir(params);
  if (!dir.ok()) return call.Reply(dir.error());
  base::Result<Meta> meta = ReadMeta(*dir);
  if (!meta.ok()) return call.Reply(meta.error());
  // Only a live task is ours to signal; once verified, its group keeps the pid
  // number in use until the group is gone, so the checks below stay on it.
  if (!IsLive(*dir, meta->pid)) return call.Reply(StatusOf(*dir, *meta).json);
  ::kill(-static_cast<pid_t>(meta->pid), SIGTERM);
  KillCheck(*dir, *meta, call, 1, false);
}

// Looks whether the group has gone, kill_interval after the last signal,
// up to kill_checks times; then escalates to SIGKILL once.
void TaskManager::KillCheck(std::string dir, Meta meta, Call call, int check, bool killed) {
  auto self = shared_from_this();
  auto again = [self, dir, meta, call](int next, bool k) {
    RunGuarded(call, [&] { self->KillCheck(dir, meta, call, next, k); });
  };
  if (check > 0) {
    if (!executor_) {
      std::this_thread::sleep_for(opts_.kill_interval);
      return again(-check, killed);
    }
    executor_->After(opts_.kill_interval, [again, check, killed] { again(-check, killed); });
    return;
  }
  // A negative check number: the pause before look number -check is over.
  int n = -check;
  bool gone = !GroupRunning(meta.pid);
  if (!gone && n < opts_.kill_checks) return again(n + 1, killed);
  if (!gone && !killed) {
    ::kill(-static_cast<pid_t>(meta.pid), SIGKILL);
    return again(1, true);
  }
  call.Reply(StatusOf(dir, meta).json);
}

MethodResult TaskManager::Remove(const Json& params) {
  base::Result<std::string> dir = CheckedDir(params);
  if (!dir.ok()) return dir.error();
  base::Result<Meta> meta = ReadMeta(*dir);
  if (!meta.ok()) return meta.error();
  if (StatusOf(*dir, *meta).live) return Errorf(protocol::kECONFLICT, "task is still running; kill it first");
  if (Error err = RemoveTree(*dir)) return err;
  return OJson::object();
}

}  // namespace farhand::server
