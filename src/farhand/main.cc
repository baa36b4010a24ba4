// farhand: the remote host helper. Serves JSON-lines requests on standard
// input and output (see server/server.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "farhand/server/server.h"

#include "farhand/server/proc_methods.h"
#include "farhand/server/pty_methods.h"
#include "farhand/server/net_methods.h"

namespace {

using farhand::server::MethodTable;
using farhand::server::ModuleContext;

std::vector<farhand::server::Module> Modules() {
  std::vector<farhand::server::Module> modules;
  modules.push_back([](MethodTable& table, const ModuleContext& ctx) -> std::function<void()> {
    farhand::server::RegisterProcMethods(table, ctx.state_dir);
    return nullptr;
  });
  modules.push_back([](MethodTable& table, const ModuleContext& ctx) -> std::function<void()> {
    auto manager = farhand::server::RegisterPtyMethods(table, ctx.notify);
    return [manager] { manager->CloseAll(); };
  });
  modules.push_back([](MethodTable& table, const ModuleContext&) -> std::function<void()> {
    farhand::server::RegisterNetMethods(table);
    return nullptr;
  });
  return modules;
}

int ServeMain() {
  base::Result<std::string> state_dir = farhand::server::ResolveStateDir();
  if (!state_dir.ok()) {
    fprintf(stderr, "farhand: %s\n", state_dir.error().message().c_str());
    return 1;
  }
  farhand::server::ServerOptions options;
  options.state_dir = *state_dir;
  const char* home = getenv("HOME");
  options.home = home ? home : "";
  options.modules = Modules();
  farhand::server::Server server(std::move(options));
  base::Error err = server.Serve(STDIN_FILENO, STDOUT_FILENO);
  if (err) {
    fprintf(stderr, "farhand: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Output write failures are ignored, never a signal.
  signal(SIGPIPE, SIG_IGN);
  std::string cmd = argc > 1 ? argv[1] : "serve";
  if (cmd == "serve") return ServeMain();
  if (cmd == "version" || cmd == "--version") {
    printf("%s\n", farhand::server::kProtocolVersion);
    return 0;
  }
  const char* prog = argc > 0 && argv[0] ? argv[0] : "farhand";
  const char* slash = strrchr(prog, '/');
  fprintf(stderr, "usage: %s [serve|version]\n", slash ? slash + 1 : prog);
  return 2;
}
