#include "testing/farhand_fakeproc/fake_proc.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace farhand::fakeproc {

namespace fs = std::filesystem;

FakeProc::FakeProc() = default;

void FakeProc::Write(const std::string& rel, const std::string& content) {
  fs::path p = fs::path(root()) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void FakeProc::AddProcess(const FakeProcess& p) {
  std::string dir = std::to_string(p.pid);
  fs::create_directories(fs::path(root()) / dir);
  if (!p.comm.empty()) Write(dir + "/comm", p.comm + "\n");
  if (!p.argv.empty()) {
    std::string cmdline;
    for (const std::string& a : p.argv) cmdline += a + std::string(1, '\0');
    Write(dir + "/cmdline", cmdline);
  }
  if (p.start_ticks >= 0) {
    std::string name = p.name_in_stat.empty() ? p.comm : p.name_in_stat;
    // Fields 3..21, then the start time as field 22.
    std::string stat = std::to_string(p.pid) + " (" + name + ") S 1 " + std::to_string(p.pid) + " " +
                       std::to_string(p.pid) + " 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " +
                       std::to_string(p.start_ticks) + " 1000000 100 18446744073709551615\n";
    Write(dir + "/stat", stat);
  }
  if (p.fd_dir) {
    fs::path fd_dir = fs::path(root()) / dir / "fd";
    fs::create_directories(fd_dir);
    for (const auto& [fd, target] : p.fds) {
      fs::create_symlink(target, fd_dir / std::to_string(fd));
    }
  }
}

std::string FakeProc::TcpHeader() {
  return "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
}

std::string FakeProc::TcpLine(int slot, const std::string& local, const std::string& remote, const std::string& state,
                              const std::string& inode) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%4d: ", slot);
  return std::string(prefix) + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

}  // namespace farhand::fakeproc
