// The PID file of `parleyd start` and the liveness test used by `status`.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "parleyd/cmd/standalone.h"

namespace parleyd::cmd {

std::string PidFilePath(const std::string& state_path) { return base::Join(base::DirName(state_path), "parleyd.pid"); }

std::optional<pid_t> ReadPidFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  std::string text;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > 256) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.size() > 18) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

bool PidAlive(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0;
}

base::Error PidFile::Acquire(const std::string& path, pid_t* running_pid) {
  *running_pid = 0;
  if (base::Error e = base::MakeDirs(base::DirName(path), 0700)) return e;
  const pid_t self = ::getpid();
  for (int attempt = 0; attempt < 3; ++attempt) {
    base::Error err = base::CreateExclusive(path, std::to_string(self) + "\n", 0644);
    if (!err) {
      path_ = path;
      held_ = true;
      return {};
    }
    if (!base::IsExist(err)) return err;
    std::optional<pid_t> other = ReadPidFile(path);
    if (other && *other != self && PidAlive(*other)) {
      *running_pid = *other;
      return {};
    }
    // A stale file (or one that names us): replace it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::SysError("remove stale " + path, errno);
    }
  }
  return base::Error::New("open " + path + ": the file keeps reappearing");
}

void PidFile::Remove() {
  if (!held_) return;
  held_ = false;
  std::optional<pid_t> pid = ReadPidFile(path_);
  if (pid && *pid == ::getpid()) ::unlink(path_.c_str());
}

}  // namespace parleyd::cmd
