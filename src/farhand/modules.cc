#include "farhand/modules.h"

#include <memory>

#include "farhand/fs/fs_methods.h"
#include "farhand/fs/watcher.h"
#include "farhand/net/net_methods.h"
#include "farhand/proc/proc_methods.h"
#include "farhand/pty/pty_methods.h"

namespace farhand {

using server::MethodTable;
using server::ModuleContext;
using Hook = std::function<void()>;

std::vector<server::Module> AllModules() {
  std::vector<server::Module> modules;
  modules.push_back([](MethodTable& table, const ModuleContext& ctx) -> Hook {
    server::RegisterFsMethods(table, ctx.executor);
    return nullptr;
  });
  modules.push_back([](MethodTable& table, const ModuleContext& ctx) -> Hook {
    auto watcher = std::make_shared<server::Watcher>(std::chrono::nanoseconds(0),
                                                     [notify = ctx.notify](const std::string& path) {
                                                       base::OJson params = base::OJson::object();
                                                       params["path"] = path;
                                                       notify("watch.changed", std::move(params));
                                                     });
    server::RegisterWatchMethods(table, watcher);
    return [watcher] { watcher->Stop(); };
  });
  modules.push_back([](MethodTable& table, const ModuleContext& ctx) -> Hook {
    server::RegisterProcMethods(table, ctx.state_dir, ctx.executor);
    return nullptr;
  });
  modules.push_back([](MethodTable& table, const ModuleContext& ctx) -> Hook {
    auto manager = server::RegisterPtyMethods(table, ctx.notify);
    return [manager] { manager->CloseAll(); };
  });
  modules.push_back([](MethodTable& table, const ModuleContext&) -> Hook {
    server::RegisterNetMethods(table);
    return nullptr;
  });
  return modules;
}

}  // namespace farhand
