// fake-osascript: a stand-in for macOS's osascript in end-to-end tests of the
// iMessage transport. Put a link named "osascript" to it first in PATH.
//
//   osascript -e SCRIPT
//
// Appends SCRIPT to the file named by FAKE_OSASCRIPT_RECORD as one JSON
// string per line (nothing is recorded when the variable is unset), then
// exits 0. With FAKE_OSASCRIPT_FAIL set, it records the script, writes the
// variable's value to standard error and exits 1, as osascript does when
// Messages refuses a script. Other arguments: a usage line, exit 2.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "base/json.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-e") {
    std::fprintf(stderr, "usage: osascript -e script\n");
    return 2;
  }
  if (const char* record = std::getenv("FAKE_OSASCRIPT_RECORD"); record && *record) {
    // One write of the whole line with O_APPEND: concurrent runs do not mix.
    std::string line;
    base::AppendJSONString(line, argv[2]);
    line += "\n";
    int fd = open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || base::WriteAllBlocking(fd, line, record)) {
      std::perror(record);
      return 3;
    }
    close(fd);
  }
  if (const char* fail = std::getenv("FAKE_OSASCRIPT_FAIL"); fail && *fail) {
    std::fprintf(stderr, "%s\n", fail);
    return 1;
  }
  return 0;
}
