// The method families of the helper, each registered as a server Module in
// the same way: file system (fs.*), path watcher (watch.*), background tasks
// (proc.*), terminals (pty.*) and ports (net.*).
//
// Thread safety: the functions build values; the modules are used by one
// Server.
#pragma once

#include <vector>

#include "farhand/server/server.h"

namespace farhand {

std::vector<server::Module> AllModules();

}  // namespace farhand
