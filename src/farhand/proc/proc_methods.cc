#include "farhand/proc/proc_methods.h"

#include <memory>

namespace farhand::server {

void RegisterProcMethods(MethodTable& table, const std::string& state_dir, Executor* executor) {
  RegisterProcMethods(table, state_dir, executor, TaskOptions{});
}

void RegisterProcMethods(MethodTable& table, const std::string& state_dir, Executor* executor, TaskOptions opts) {
  auto tasks = std::make_shared<TaskManager>(state_dir, executor, std::move(opts));
  table["proc.spawn"] = Simple([tasks](const base::Json& p) { return tasks->Spawn(p); });
  table["proc.status"] = Simple([tasks](const base::Json& p) { return tasks->Status(p); });
  table["proc.list"] = Simple([tasks](const base::Json& p) { return tasks->List(p); });
  table["proc.read"] = Async([tasks](const base::Json& p, const Call& c) { tasks->Read(p, c); });
  table["proc.kill"] = Async([tasks](const base::Json& p, const Call& c) { tasks->Kill(p, c); });
  table["proc.remove"] = Simple([tasks](const base::Json& p) { return tasks->Remove(p); });
}

}  // namespace farhand::server
