#include <cstdio>
#include <string>
#include <vector>

#include "parleyd/cmd/handlers.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return parleyd::cmd::Main(args, stdout, stderr);
}
