#include "farhand/net/net_methods.h"

#include "farhand/server/binding.h"
#include "farhand/net/net_listeners.h"

namespace farhand::server {

void RegisterNetMethods(MethodTable& table) { RegisterNetMethods(table, "/proc"); }

void RegisterNetMethods(MethodTable& table, const std::string& proc_root) {
  table["net.listeners"] = Simple([proc_root](const base::Json& params) -> MethodResult {
    if (base::Error err = RequireObjectOrAbsent(params)) return err;
    base::OJson result;
    result["ports"] = base::OJson::array();
    for (const Listener& l : FindListeners(proc_root)) result["ports"].push_back(ListenerJson(l));
    return result;
  });
}

}  // namespace farhand::server
