// TaskManager serves the "proc." methods: background tasks that run detached
// from the helper (a session of their own, output appended to a log file, the
// exit code recorded by a wrapper script) and are known only by their task
// directory under <state dir>/tasks/<id>. A later helper process (a later
// TaskManager over the same state directory) finds, reads, stops and removes
// them; nothing about a task is kept in memory.
//
// A task is "live" while its process group (whose id is the wrapper's pid)
// still has a member that has not ended, also after the wrapper itself has
// gone ("cmd &", a daemon, a wrapper killed by the system). Beside
// "meta.json" each task directory holds "identity": the wrapper's start time
// after boot and the boot's id. When some process holds the recorded pid, it
// must have that identity, so a pid reused by an unrelated process that leads
// a group of the same id is never reported live and never signalled; a
// directory without an identity file is judged by its group alone.
//
// "proc.read" waiting for output and "proc.kill" waiting for the group to go
// look again on the executor's timers, holding no thread between looks.
//
// Thread safety: all methods may be called concurrently from request tasks;
// they share only the directories on disk (and the reaper of started
// children). The manager must be owned by a shared_ptr (pending looks keep it
// alive). Destroying it joins the reaper thread; tasks keep running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "farhand/server/method.h"
#include "farhand/proc/proc_reaper.h"

namespace farhand::server {

struct TaskOptions {
  // Wall clock in milliseconds since the Unix epoch ("startedMs").
  std::function<int64_t()> now_ms;
  // Pause between looks at the log while "proc.read" waits for output.
  std::chrono::milliseconds read_poll_interval{100};
  // Upper bound of "waitMs".
  std::chrono::milliseconds max_read_wait{30000};
  // After SIGTERM: this many checks, kill_interval apart, before SIGKILL.
  int kill_checks = 20;
  std::chrono::milliseconds kill_interval{100};
  // Root of the process file system.
  std::string proc_root = "/proc";
};

class TaskManager : public std::enable_shared_from_this<TaskManager> {
 public:
  // executor runs the later looks of waiting reads and kills (without one
  // they sleep on the calling thread).
  TaskManager(std::string state_dir, Executor* executor, TaskOptions opts = {});
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Each takes the raw "params" value of its method.
  MethodResult Spawn(const base::Json& params);
  MethodResult Status(const base::Json& params);
  MethodResult List(const base::Json& params);
  void Read(const base::Json& params, const Call& call);
  void Kill(const base::Json& params, const Call& call);
  MethodResult Remove(const base::Json& params);

  // The directory that holds the task directories.
  std::string TasksDir() const;

 private:
  struct Meta {
    std::string id, command, cwd;
    int64_t pid = 0;
    int64_t started_ms = 0;
  };
  struct TaskState {
    base::OJson json;
    bool live = false;
  };

  struct ReadWait;
  void ReadAttempt(std::shared_ptr<ReadWait> w);
  bool NothingNew(const ReadWait& w) const;
  void KillCheck(std::string dir, Meta meta, Call call, int check, bool killed);

  base::Result<Meta> ReadMeta(const std::string& dir) const;
  TaskState StatusOf(const std::string& dir, const Meta& meta) const;
  bool IsLive(const std::string& dir, int64_t pid) const;
  bool GroupRunning(int64_t pid) const;
  base::Result<std::string> CheckedDir(const base::Json& params) const;

  const std::string state_dir_;
  Executor* const executor_;
  const TaskOptions opts_;
  // The last cheap look at each task that reads are waiting on.
  struct Glance {
    base::Clock::time_point at;
    int64_t log_size = 0;
    bool exit_recorded = false;
    bool group = false;
  };
  mutable std::mutex glances_mu_;
  mutable std::unordered_map<std::string, Glance> glances_;
  ChildReaper reaper_;
};

// Whether id has the form of a task id: 8 to 32 lower-case letters or digits.
bool ValidTaskId(const std::string& id);

// The length of data without an incomplete UTF-8 sequence at its end (a lead
// byte followed by fewer continuation bytes than it announces); data.size()
// when it does not end inside a character.
size_t CompleteUtf8Prefix(std::string_view data);

}  // namespace farhand::server
