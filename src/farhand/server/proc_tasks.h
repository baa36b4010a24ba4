// TaskManager serves the "proc." methods: background tasks that run detached
// from the helper (a session of their own, output appended to a log file, the
// exit code recorded by a wrapper script) and are known only by their task
// directory under <state dir>/tasks/<id>. A later helper process (a later
// TaskManager over the same state directory) finds, reads, stops and removes
// them; nothing about a task is kept in memory.
//
// Beside "meta.json" each task directory holds "identity": the wrapper's start
// time after boot and the boot's id. A task counts as "live" only while the
// process with the recorded pid still exists, is not a zombie and has that
// identity, so a pid reused by an unrelated process is never reported live
// and never signalled.
//
// Thread safety: all methods may be called concurrently from request tasks;
// they share only the directories on disk (and the reaper of started
// children). Destroying the manager ends any waiting "proc.read" and "proc.kill"
// early and joins the reaper thread; tasks keep running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "farhand/server/method.h"
#include "farhand/server/proc_reaper.h"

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

class TaskManager {
 public:
  TaskManager(std::string state_dir, TaskOptions opts = {});
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Each takes the raw "params" value of its method.
  MethodResult Spawn(const base::Json& params);
  MethodResult Status(const base::Json& params);
  MethodResult List(const base::Json& params);
  MethodResult Read(const base::Json& params);
  MethodResult Kill(const base::Json& params);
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

  base::Result<Meta> ReadMeta(const std::string& dir) const;
  TaskState StatusOf(const std::string& dir, const Meta& meta) const;
  bool IsLive(const std::string& dir, int64_t pid) const;
  bool GroupRunning(int64_t pid) const;
  base::Result<std::string> CheckedDir(const base::Json& params) const;

  const std::string state_dir_;
  const TaskOptions opts_;
  base::Ctx ctx_;
  base::CancelFunc cancel_;
  ChildReaper reaper_;
};

// Whether id has the form of a task id: 8 to 32 lower-case letters or digits.
bool ValidTaskId(const std::string& id);

// The length of data without an incomplete UTF-8 sequence at its end (a lead
// byte followed by fewer continuation bytes than it announces); data.size()
// when it does not end inside a character.
size_t CompleteUtf8Prefix(std::string_view data);

}  // namespace farhand::server
