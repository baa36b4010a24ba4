#include <cstdio>
#include <string>
#include <vector>

#include "base/fd.h"
#include "parleyd/cmd/handlers.h"

int main(int argc, char** argv) {
  // The gateway holds a socket per chat connection, agent pipes and state
  // files: start with the hard limit on descriptors (macOS gives 256).
  base::RaiseOpenFileLimit();
  std::vector<std::string> args(argv, argv + argc);
  return parleyd::cmd::Main(args, stdout, stderr);
}
