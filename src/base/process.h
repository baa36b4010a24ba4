// Process starts a child program with posix_spawn and tracks it until exit.
//
// The child gets the chosen standard streams (pipes, /dev/null or the
// parent's) and no other descriptor of the parent, whether close-on-exec or
// not; default signal dispositions, an empty signal mask and, optionally, a
// process group or session of its own. Environment overrides replace inherited entries of the
// same name instead of adding duplicates. One waiter thread per process reaps
// it by pid (never waitpid(-1)) and records the exit status; OnExit callbacks
// and Wait then see it. A stopped child is still running: only its exit ends
// the wait.
//
// Thread safety: all operations are thread-safe. The standard-stream
// descriptors are owned by the Process; the caller reads and writes them
// (from one thread each) and may close them through CloseStdin() etc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/callbacks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace base {

enum class Stdio { kPipe, kNull, kInherit };

struct SpawnOptions {
  std::string program;             // path, or a name looked up in PATH
  std::vector<std::string> args;   // arguments after argv[0]
  std::string argv0;               // defaults to program
  std::string dir;                 // working directory; empty = inherit
  // Entries NAME=value replacing inherited ones of the same NAME (or added).
  std::vector<std::pair<std::string, std::string>> env_overrides;
  std::vector<std::string> env_remove;  // inherited names to drop
  bool clear_env = false;               // start from an empty environment
  Stdio stdin_mode = Stdio::kPipe;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  bool new_process_group = true;
  bool new_session = false;  // setsid (implies its own group)
};

struct ExitStatus {
  int code = -1;    // exit code, or -1 when killed by a signal
  int signal = 0;   // terminating signal, or 0
  bool core_dumped = false;
  bool success() const { return code == 0; }
  // "exit status 1", "signal: killed", "signal: terminated", "signal:
  // segmentation fault (core dumped)", "signal: signal 40" (Go's wording).
  std::string String() const;
};

// Looks up a program name in PATH (names with a slash are returned as is).
// Not found: `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

class Process {
 public:
  // Errors: LookPath's; "chdir <dir>: <reason>" for a bad working directory;
  // "fork/exec <path>: <reason>" when the program cannot be started.
  static Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opts);
  ~Process();  // kills the group if still running, then joins the waiter
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // kill(-pgid, sig) when the child leads its own group, else kill(pid, sig).
  // No-op success once the process has been reaped.
  Error SignalGroup(int sig);
  Error Signal(int sig);

  bool Exited() const;
  std::optional<ExitStatus> Status() const;
  // Blocks until exit or the context's end (then returns the context error).
  Result<ExitStatus> Wait(const Ctx& ctx);
  // Blocks at most d; nullopt on timeout.
  std::optional<ExitStatus> WaitFor(std::chrono::steady_clock::duration d);
  // Runs fn once after exit (immediately if already exited).
  [[nodiscard]] Subscription OnExit(std::function<void()> fn);

 private:
  Process() : exit_callbacks_(CallbackList::Create()) {}
  pid_t pid_ = -1;
  bool own_group_ = false;
  UniqueFd stdin_, stdout_, stderr_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ExitStatus> status_;
  std::shared_ptr<CallbackList> exit_callbacks_;
  std::thread waiter_;

  void Reap();
};

}  // namespace base
