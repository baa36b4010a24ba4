// Registration of the background-task methods ("proc.spawn", "proc.status",
// "proc.list", "proc.read", "proc.kill", "proc.remove") in a method table.
// The bindings share one TaskManager (proc_tasks.h), which lives as long as
// the table holds them.
//
// Thread safety: registration is done once, before serving; the registered
// bindings may then be called concurrently.
#pragma once

#include <string>

#include "farhand/server/method.h"
#include "farhand/proc/proc_tasks.h"

namespace farhand::server {

// executor runs the bindings' later looks (waiting reads and kills).
void RegisterProcMethods(MethodTable& table, const std::string& state_dir, Executor* executor);
// Same with injected clock, intervals and /proc root (tests).
void RegisterProcMethods(MethodTable& table, const std::string& state_dir, Executor* executor, TaskOptions opts);

}  // namespace farhand::server
