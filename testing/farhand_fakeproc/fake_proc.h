// Test support for the helper: a fake process file system (a directory tree shaped like /proc) for the
// listener discovery: socket tables, "stat" with the boot time, and process
// directories with "comm", "cmdline", "stat" and descriptor links.
//
// Thread safety: not synchronised; build the tree on one thread, then read it
// from any number of threads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "testing/farhand_harness/harness.h"

namespace farhand::fakeproc {

// The harness's scratch directory, under the name these tests use.
using harness::ScratchDir;

struct FakeProcess {
  int pid = 0;
  std::string comm;                   // written with a trailing newline
  std::vector<std::string> argv;      // "cmdline": each argument NUL-terminated
  std::string name_in_stat;           // the "(name)" of "stat"; defaults to comm
  long long start_ticks = -1;         // field 22 of "stat"; -1 writes no "stat"
  std::map<int, std::string> fds;     // descriptor number -> link target
  bool fd_dir = true;                 // false: no "fd" directory (unreadable)
};

class FakeProc {
 public:
  FakeProc();
  const std::string& root() const { return dir_.path(); }

  // Writes <root>/<rel>, creating directories.
  void Write(const std::string& rel, const std::string& content);
  void AddProcess(const FakeProcess& p);

  // One table line in the kernel's format; state "0A" is listening.
  static std::string TcpLine(int slot, const std::string& local, const std::string& remote, const std::string& state,
                             const std::string& inode);
  static std::string TcpHeader();

 private:
  ScratchDir dir_;
};

}  // namespace farhand::fakeproc
