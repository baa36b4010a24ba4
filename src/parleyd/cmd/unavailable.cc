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

int RunFeishu(const Args&) { return Unavailable("feishu"); }

}  // namespace parleyd::cmd
