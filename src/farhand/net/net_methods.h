// Registration of "net.listeners", which answers {"ports": [...]} with the
// host's listening TCP sockets and their owners (net_listeners.h). It never
// fails except on parameters that are neither absent nor an object.
//
// Thread safety: registration happens before serving; the binding may be
// called concurrently.
#pragma once

#include <string>

#include "farhand/server/method.h"

namespace farhand::server {

void RegisterNetMethods(MethodTable& table);
// Same, reading the process file system under proc_root (tests).
void RegisterNetMethods(MethodTable& table, const std::string& proc_root);

}  // namespace farhand::server
