#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/fd.h"
#include "base/path.h"
#include "base/platform.h"

namespace base {

namespace {

struct StepPayload {
  WriteStep step;
};

Error StepError(WriteStep step, const Error& cause) {
  return Error::WithPayload(cause.message(), StepPayload{step}, cause);
}

std::string TempSuffix() {
  static std::atomic<uint64_t> counter{0};
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t v = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(getpid()) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
  return std::to_string(v % 1000000000000ULL);
}

// Flushes fd's data to the medium: fsync, or F_FULLFSYNC where fsync stops
// at the drive's cache (macOS). A file system without F_FULLFSYNC (network
// shares) gets fsync. Returns 0 or -1 with errno, as fsync does.
int SyncToDisk(int fd) {
#if PARLEY_HAVE_F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + dir, errno);
  UniqueFd owner(fd);
  if (SyncToDisk(fd) != 0 && errno != EINVAL) return SysError("sync " + dir, errno);
  return Error();
}

// The path without its last element, as written (not cleaned, so that
// "a/../b" still creates "a"); "" when there is nothing above it.
std::string RawParent(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') i--;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') j--;
  if (j <= 1) return "";  // a single element, or one right below the root
  return path.substr(0, j - 1);
}

bool HasErrno(const Error& err, int value) {
  const auto* e = err.As<SysErrno>();
  return e != nullptr && e->value == value;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("open " + path, errno);
  UniqueFd owner(fd);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return SysError("read " + path, errno);
  }
  return out;
}

Error MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir " + path, ENOTDIR);
  }
  const std::string parent = RawParent(path);
  if (!parent.empty()) {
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

Error WriteAllBlocking(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write " + name, errno);
    }
    if (n == 0) return SysError("write " + name, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error CreateExclusive(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open " + path, errno);
  UniqueFd file(fd);
  auto fail = [&](Error err) {
    file.Reset();
    ::unlink(path.c_str());
    return err;
  };
  if (::fchmod(fd, mode) != 0) return fail(SysError("chmod " + path, errno));
  if (Error err = WriteAllBlocking(fd, data, path)) return fail(err);
  if (::close(file.Release()) != 0) return fail(SysError("close " + path, errno));
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  const std::string dir = DirName(path);
  if (Error err = MakeDirs(dir, opts.dir_mode)) return StepError(WriteStep::kCreateDir, err);
  std::string tmp = opts.temp_path;
  int fd = -1;
  if (!tmp.empty()) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, opts.file_mode);
    if (fd < 0) return StepError(WriteStep::kOpen, SysError("open " + tmp, errno));
  } else {
    const std::string base_name = BaseName(path);
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
      tmp = Join(dir, "." + base_name + ".tmp-" + TempSuffix());
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.file_mode);
      if (fd < 0 && errno != EEXIST && errno != EINTR) {
        return StepError(WriteStep::kOpen, SysError("open " + tmp, errno));
      }
    }
    if (fd < 0) return StepError(WriteStep::kOpen, SysError("open " + tmp, EEXIST));
  }
  UniqueFd file(fd);
  auto fail = [&](WriteStep step, Error err) {
    file.Reset();
    ::unlink(tmp.c_str());
    return StepError(step, err);
  };
  // A temporary left over from an earlier run may carry another mode.
  if (::fchmod(fd, opts.file_mode) != 0) return fail(WriteStep::kOpen, SysError("chmod " + tmp, errno));
  if (Error err = WriteAllBlocking(fd, data, tmp)) return fail(WriteStep::kWrite, err);
  if (SyncToDisk(fd) != 0) return fail(WriteStep::kSync, SysError("sync " + tmp, errno));
  if (::close(file.Release()) != 0) return fail(WriteStep::kClose, SysError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(WriteStep::kRename, SysError("rename " + tmp + " " + path, errno));
  }
  if (Error err = SyncDir(dir)) return StepError(WriteStep::kSyncDir, err);
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned file_mode, unsigned dir_mode) {
  AtomicWriteOptions opts;
  opts.file_mode = file_mode;
  opts.dir_mode = dir_mode;
  return WriteFileAtomic(path, data, opts);
}

std::optional<WriteStep> FailedStep(const Error& err) {
  if (const auto* p = err.As<StepPayload>()) return p->step;
  return std::nullopt;
}

bool IsExist(const Error& err) { return HasErrno(err, EEXIST); }
bool IsNotExist(const Error& err) { return HasErrno(err, ENOENT); }

}  // namespace base
