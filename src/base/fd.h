// File-descriptor primitives: an owning descriptor, a wake-up descriptor that
// interrupts poll(2) from another thread, cancellable whole writes and reads,
// and pipes created close-on-exec.
//
// A blocked read is never woken by closing its descriptor from another thread;
// readers poll their descriptor together with a WakeFd instead.
//
// Thread safety: UniqueFd is not synchronised. WakeFd::Wake may be called from
// any thread at any time; the other functions are thread-compatible.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A level-triggered wake-up: after Wake(), fd() polls readable until Clear().
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const;
  void Wake();
  void Clear();
  bool woken() const;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// An error for a failed system call: "<what>: <strerror(errnum)>"; the errno
// value is kept as payload (As<SysErrno>()).
struct SysErrno {
  int value;
};
Error SysError(const std::string& what, int errnum);
// The text of an errno value in lower case: "no such file or directory".
std::string ErrnoText(int errnum);

// Creates a pipe with both ends close-on-exec.
Error MakePipe(UniqueFd* read_end, UniqueFd* write_end);
Error SetNonBlocking(int fd, bool on);

// Writes all of data to fd (blocking or non-blocking), waiting with poll(2) so
// that the context's end (or wake, when given) interrupts it; a blocking
// descriptor is then written in pieces of at most PIPE_BUF bytes after poll
// reports room. A broken pipe is an error ("write: broken pipe"), never a
// signal: WriteAll calls IgnoreSigpipe() itself.
Error WriteAll(int fd, std::string_view data, const Ctx& ctx, WakeFd* wake = nullptr);

// Waits until fd is readable (or hung up). Returns Canceled()/ctx error if the
// context ends or the wake descriptor fires first.
Error WaitReadable(int fd, const Ctx& ctx, WakeFd* wake = nullptr);

// Sets SIGPIPE to ignored for the process (idempotent).
void IgnoreSigpipe();

}  // namespace base
