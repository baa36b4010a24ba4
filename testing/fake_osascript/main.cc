// fake-osascript: a stand-in for macOS's osascript in end-to-end tests of the
// iMessage transport. Put a link named "osascript" to it first in PATH.
//
//   osascript -        (the script is read from standard input)
//
// A script given in argv ("-e SCRIPT" or a script file) is refused with a
// usage line and exit status 2: the gateway must never put a script where
// every local user can read it.
//
// Appends the script to the file named by FAKE_OSASCRIPT_RECORD as one JSON
// string per line (nothing is recorded when the variable is unset), then
// exits 0. With FAKE_OSASCRIPT_FAIL set, it records the script, writes the
// variable's value to standard error and exits 1, as osascript does when
// Messages refuses a script.
//
// A script that sends a file (`send POSIX file "<path>"`) is checked as
// Messages checks it on macOS 15: Messages runs in a sandbox and reads only
// files under ~/Library/Messages/Attachments (of $HOME). Any other path, or a
// file that is missing there, is an error "Messages got an error: ..." with
// exit status 1.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "base/json.h"

namespace {

// The unescaped text of the AppleScript string literal that starts at s[i]
// (just after its opening quote).
std::string Literal(const std::string& s, size_t i) {
  std::string out;
  for (; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out.push_back(s[i] == 'n' ? '\n' : s[i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Empty when Messages could read the file the script sends, else the error.
std::string SandboxError(const std::string& script) {
  const std::string marker = "send POSIX file \"";
  const size_t at = script.find(marker);
  if (at == std::string::npos) return "";
  const std::string path = Literal(script, at + marker.size());
  const char* home = std::getenv("HOME");
  const std::string root = std::string(home ? home : "") + "/Library/Messages/Attachments/";
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "Can't get POSIX file \"" + path + "\". (-1728)";
  char root_resolved[PATH_MAX];
  if (realpath(root.c_str(), root_resolved) == nullptr ||
      std::string(resolved).rfind(std::string(root_resolved) + "/", 0) != 0) {
    return "Messages cannot read \"" + path + "\" outside its sandbox. (-54)";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "-") {
    std::fprintf(stderr, "usage: osascript - (the script on standard input; scripts in argv are refused)\n");
    return 2;
  }
  std::string script;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n > 0) {
      script.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      std::perror("read standard input");
      return 3;
    }
  }
  if (const char* record = std::getenv("FAKE_OSASCRIPT_RECORD"); record && *record) {
    // One write of the whole line with O_APPEND: concurrent runs do not mix.
    std::string line;
    base::AppendJSONString(line, script);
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
  if (const std::string err = SandboxError(script); !err.empty()) {
    std::fprintf(stderr, "0:%zu: execution error: Messages got an error: %s\n", script.size(), err.c_str());
    return 1;
  }
  return 0;
}
