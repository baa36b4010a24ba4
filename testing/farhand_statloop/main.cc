// farhand-statloop: the baseline of the fs.stat benchmark. Reads paths, one
// per line, from the file named by its argument and calls stat(2) on each
// in a plain loop; prints how many succeeded.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: farhand-statloop PATHLIST\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) paths.push_back(line);
  size_t ok = 0;
  for (const std::string& p : paths) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0) ok++;
  }
  printf("%zu\n", ok);
  return 0;
}
