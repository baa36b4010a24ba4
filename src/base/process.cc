#include "base/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/platform.h"

#include "base/file.h"
#include "base/path.h"
#include "base/text.h"

extern char** environ;

namespace base {

namespace {

// Signal names in Go's wording (the glibc descriptions in lower case), keyed
// by the system's own numbers; the signals only some systems have are named
// where they exist.
const char* SignalName(int sig) {
  struct Name {
    int sig;
    const char* name;
  };
  static const Name kNames[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "stack fault"},
#endif
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent I/O condition"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGPROF, "profiling timer expired"},
      {SIGWINCH, "window changed"},
#ifdef SIGIO
      {SIGIO, "I/O possible"},
#endif
#ifdef SIGPWR
      {SIGPWR, "power failure"},
#endif
      {SIGSYS, "bad system call"},
#ifdef SIGEMT
      {SIGEMT, "EMT trap"},
#endif
#ifdef SIGINFO
      {SIGINFO, "information request"},
#endif
  };
  for (const Name& n : kNames) {
    if (n.sig == sig) return n.name;
  }
  return nullptr;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Moves a descriptor out of the standard range so that dup2 onto 0..2 in the
// child always produces a fresh descriptor without close-on-exec.
Error AboveStdio(UniqueFd* fd) {
  if (fd->get() > 2) return Error();
  int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return SysError("fcntl", errno);
  fd->Reset(moved);
  return Error();
}

std::string EnvName(std::string_view entry) {
  size_t eq = entry.find('=');
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

std::vector<std::string> BuildEnv(const SpawnOptions& opts) {
  std::vector<std::string> env;
  // Later overrides of the same name win; their first position is kept.
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const auto& [name, value] : opts.env_overrides) {
    bool replaced = false;
    for (auto& o : overrides) {
      if (o.first == name) {
        o.second = value;
        replaced = true;
      }
    }
    if (!replaced) overrides.emplace_back(name, value);
  }
  if (!opts.clear_env && environ != nullptr) {
    std::set<std::string> drop(opts.env_remove.begin(), opts.env_remove.end());
    for (const auto& o : overrides) drop.insert(o.first);
    std::set<std::string> seen;
    for (char** e = environ; *e != nullptr; e++) {
      std::string name = EnvName(*e);
      if (drop.count(name) || !seen.insert(name).second) continue;
      env.emplace_back(*e);
    }
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

#if !PARLEY_HAVE_SPAWN_CLOEXEC_DEFAULT && !PARLEY_HAVE_SPAWN_CLOSEFROM
// The parent's open descriptors above 2 without close-on-exec, from /dev/fd
// where the system lists them there, else by trying every number below the
// descriptor limit.
std::vector<int> InheritableDescriptors() {
  std::vector<int> out;
  auto consider = [&out](int fd) {
    if (fd <= 2) return;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(fd);
  };
  if (DIR* d = ::opendir("/dev/fd")) {
    const int self = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == self) continue;
      consider(static_cast<int>(fd));
    }
    ::closedir(d);
    return out;
  }
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit <= 0 || limit > (1L << 20)) limit = 1L << 20;
  for (int fd = 3; fd < limit; fd++) consider(fd);
  return out;
}
#endif

// The child gets its standard streams and no other descriptor of the parent,
// whether or not the parent's code (or a library's: libcurl's sockets) set
// close-on-exec on it.
void OnlyStdioInChild(SpawnAttrs* sa, const Stdio modes[3], short* flags) {
#if PARLEY_HAVE_SPAWN_CLOEXEC_DEFAULT
  // Everything the file actions do not name is closed; an inherited stream
  // is named by an inherit action.
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int i = 0; i < 3; i++) {
    if (modes[i] == Stdio::kInherit && ::fcntl(i, F_GETFD) >= 0) {
      posix_spawn_file_actions_addinherit_np(&sa->actions, i);
    }
  }
#elif PARLEY_HAVE_SPAWN_CLOSEFROM
  (void)modes;
  (void)flags;
  posix_spawn_file_actions_addclosefrom_np(&sa->actions, 3);
#else
  // A descriptor another thread opens without close-on-exec between this
  // listing and the spawn still reaches the child: the systems above have
  // no such gap.
  (void)modes;
  (void)flags;
  for (int fd : InheritableDescriptors()) posix_spawn_file_actions_addclose(&sa->actions, fd);
#endif
}

// The status waitpid gave, or an unknown one (-1) when someone else reaped
// the child.
ExitStatus StatusOf(const int* ws) {
  ExitStatus st;
  if (ws == nullptr) return st;
  if (WIFEXITED(*ws)) {
    st.code = WEXITSTATUS(*ws);
  } else if (WIFSIGNALED(*ws)) {
    st.signal = WTERMSIG(*ws);
    st.core_dumped = WCOREDUMP(*ws);
  }
  return st;
}

// waitid's report is an exit of pid (not a stop or a continue).
bool ReportsExit(const siginfo_t& info, pid_t pid) {
  return info.si_pid == pid &&
         (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* name = SignalName(signal);
  std::string s = "signal: " + (name ? std::string(name) : "signal " + std::to_string(signal));
  if (core_dumped) s += " (core dumped)";
  return s;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  auto not_found = [&] { return Error::New("exec: " + Quote(name) + ": executable file not found in $PATH"); };
  if (name.empty()) return not_found();
  const char* path = ::getenv("PATH");
  if (path == nullptr) return not_found();
  std::string_view rest(path);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty entries (the current directory) are not searched.
    if (!dir.empty()) {
      std::string candidate = Join(dir, name);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return not_found();
}

Result<std::unique_ptr<Process>> Process::Spawn(const SpawnOptions& opts) {
  auto path = LookPath(opts.program);
  if (!path.ok()) return path.error();
  if (!opts.dir.empty()) {
    struct stat st {};
    if (::stat(opts.dir.c_str(), &st) != 0) return SysError("chdir " + opts.dir, errno);
    if (!S_ISDIR(st.st_mode)) return SysError("chdir " + opts.dir, ENOTDIR);
  }

  std::vector<std::string> args;
  args.push_back(opts.argv0.empty() ? opts.program : opts.argv0);
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = BuildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::unique_ptr<Process> proc(new Process());
  SpawnAttrs sa;
  // Child ends of the pipes; closed in the parent when this function returns.
  UniqueFd child_ends[3];
  const Stdio modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
  UniqueFd* parent_ends[3] = {&proc->stdin_, &proc->stdout_, &proc->stderr_};
  for (int i = 0; i < 3; i++) {
    switch (modes[i]) {
      case Stdio::kPipe: {
        UniqueFd r, w;
        if (Error err = MakePipe(&r, &w)) return err;
        if (i == 0) {
          child_ends[i] = std::move(r);
          *parent_ends[i] = std::move(w);
        } else {
          child_ends[i] = std::move(w);
          *parent_ends[i] = std::move(r);
        }
        if (Error err = AboveStdio(&child_ends[i])) return err;
        posix_spawn_file_actions_adddup2(&sa.actions, child_ends[i].get(), i);
        break;
      }
      case Stdio::kNull:
        posix_spawn_file_actions_addopen(&sa.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::kInherit:
        break;
    }
  }
  if (!opts.dir.empty()) {
#if PARLEY_HAVE_SPAWN_ADDCHDIR
    posix_spawn_file_actions_addchdir(&sa.actions, opts.dir.c_str());
#else
    posix_spawn_file_actions_addchdir_np(&sa.actions, opts.dir.c_str());
#endif
  }

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // After the dup2 actions: the pipes' child ends above 2 are closed as well.
  OnlyStdioInChild(&sa, modes, &flags);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  if (opts.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return SysError("fork/exec " + *path, rc);
  proc->pid_ = pid;
  proc->own_group_ = opts.new_session || opts.new_process_group;
  Process* p = proc.get();
  proc->waiter_ = std::thread([p] { p->Reap(); });
  return proc;
}

void Process::Reap() {
  // Wait without reaping first, so that the pid stays valid (and cannot be
  // reused) while Signal() holds the lock; then reap under the lock.
  //
  // waitid with WEXITED alone reports exits only on Linux; macOS reports a
  // stopped child too. The portable form asks for stops outright and checks
  // each report: a report that is not an exit stays reportable, so while the
  // child is stopped its exit is polled for (1 ms doubling to 100 ms), and once
  // it runs again the wait blocks again.
#if PARLEY_HAVE_WAITID_EXITS_ONLY
  constexpr int kWaitFlags = WEXITED | WNOWAIT;
#else
  constexpr int kWaitFlags = WEXITED | WSTOPPED | WNOWAIT;
#endif
  auto pause = std::chrono::milliseconds(1);
  bool stopped = false;
  for (;;) {
    siginfo_t info {};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, kWaitFlags | (stopped ? WNOHANG : 0));
    if (rc < 0 && errno == EINTR) continue;
    // An exit (or an error: the child is no longer ours to wait for).
    if (rc < 0 || ReportsExit(info, pid_)) break;
    if (stopped && info.si_pid == 0) {  // running again: block once more
      stopped = false;
      pause = std::chrono::milliseconds(1);
      continue;
    }
    stopped = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      int ws = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &ws, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r != 0) {
        status_ = StatusOf(r == pid_ ? &ws : nullptr);
        break;
      }
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!status_) {
      int ws = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &ws, 0);
      } while (r < 0 && errno == EINTR);
      status_ = StatusOf(r == pid_ ? &ws : nullptr);
    }
  }
  cv_.notify_all();
  exit_callbacks_->InvokeAll(/*clear=*/true);
}

Process::~Process() {
  if (pid_ > 0) {
    if (!Exited()) {
      if (own_group_) (void)SignalGroup(SIGKILL);
      (void)Signal(SIGKILL);
    }
  }
  if (waiter_.joinable()) waiter_.join();
}

void Process::CloseStdin() { stdin_.Reset(); }
void Process::CloseStdout() { stdout_.Reset(); }
void Process::CloseStderr() { stderr_.Reset(); }

Error Process::SignalGroup(int sig) {
  if (!own_group_) return Signal(sig);
  std::lock_guard<std::mutex> lock(mu_);
  if (status_) return Error();
  if (::kill(-pid_, sig) != 0) {
    int e = errno;
    // The leader may have left its group empty but not yet been reaped.
    if (e == ESRCH) return Error();
    return SysError("kill", e);
  }
  return Error();
}

Error Process::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (status_) return Error();
  if (::kill(pid_, sig) != 0) {
    int e = errno;
    if (e == ESRCH) return Error();
    return SysError("kill", e);
  }
  return Error();
}

bool Process::Exited() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_.has_value();
}

std::optional<ExitStatus> Process::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

Result<ExitStatus> Process::Wait(const Ctx& ctx) {
  Subscription sub;
  if (ctx) {
    sub = ctx->OnCancel([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return status_.has_value() || (ctx && ctx->Done()); });
  if (status_) return *status_;
  return ctx->Err();
}

std::optional<ExitStatus> Process::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, d, [&] { return status_.has_value(); });
  return status_;
}

Subscription Process::OnExit(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!status_) return exit_callbacks_->Add(std::move(fn));
  }
  fn();
  return Subscription();
}

}  // namespace base
