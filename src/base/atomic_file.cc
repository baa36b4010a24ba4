#include "base/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/fd.h"

namespace base {

namespace {

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') slash--;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string TempSuffix() {
  static std::atomic<uint64_t> counter{0};
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t v = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(getpid()) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
  return std::to_string(v % 1000000000000ULL);
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + dir, errno);
  UniqueFd owner(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return SysError("sync " + dir, errno);
  return Error();
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

Error MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir " + path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Created meanwhile by someone else: fine when it is a directory.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir " + path, e);
  }
  // The documented permissions hold whatever the process's umask is.
  if (::chmod(path.c_str(), mode) != 0) return SysError("chmod " + path, errno);
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned file_mode, unsigned dir_mode) {
  std::string dir = DirName(path);
  if (Error err = MakeDirs(dir, dir_mode)) return err;
  std::string base_name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = JoinPath(dir, "." + base_name + ".tmp-" + TempSuffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return SysError("open " + tmp, errno);
  }
  if (fd < 0) return SysError("open " + tmp, EEXIST);
  UniqueFd file(fd);
  auto fail = [&](Error err) {
    file.Reset();
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, file_mode) != 0) return fail(SysError("chmod " + tmp, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError("write " + tmp, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(SysError("sync " + tmp, errno));
  if (::close(file.Release()) != 0) return fail(SysError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysError("rename " + tmp + " " + path, errno));
  return SyncDir(dir);
}

}  // namespace base
