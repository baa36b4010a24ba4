// farhand: the remote host helper. Serves JSON-lines requests on standard
// input and output (see server/server.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <malloc.h>

#include "farhand/modules.h"
#include "farhand/server/server.h"

namespace {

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
  options.modules = farhand::AllModules();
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
  // Few threads allocate at once; two arenas keep the heap small enough to
  // be handed back after a burst.
  mallopt(M_ARENA_MAX, 2);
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
