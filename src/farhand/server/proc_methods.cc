#include "farhand/server/proc_methods.h"

#include <memory>

namespace farhand::server {

void RegisterProcMethods(MethodTable& table, const std::string& state_dir) {
  RegisterProcMethods(table, state_dir, TaskOptions{});
}

void RegisterProcMethods(MethodTable& table, const std::string& state_dir, TaskOptions opts) {
  auto tasks = std::make_shared<TaskManager>(state_dir, std::move(opts));
  table["proc.spawn"] = [tasks](const base::Json& p) { return tasks->Spawn(p); };
  table["proc.status"] = [tasks](const base::Json& p) { return tasks->Status(p); };
  table["proc.list"] = [tasks](const base::Json& p) { return tasks->List(p); };
  table["proc.read"] = [tasks](const base::Json& p) { return tasks->Read(p); };
  table["proc.kill"] = [tasks](const base::Json& p) { return tasks->Kill(p); };
  table["proc.remove"] = [tasks](const base::Json& p) { return tasks->Remove(p); };
}

}  // namespace farhand::server
