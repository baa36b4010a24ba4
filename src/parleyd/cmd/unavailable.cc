// Subcommands whose implementation is not part of this build yet.
#include <cstdio>

#include "parleyd/cmd/handlers.h"

namespace parleyd::cmd {

namespace {
int Unavailable(const char* name) {
  std::fprintf(stderr, "parleyd %s: not available in this build\n", name);
  return 1;
}
}  // namespace

int RunWechat(const Args&) { return Unavailable("wechat"); }

}  // namespace parleyd::cmd
