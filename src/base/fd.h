// File-descriptor primitives: an owning descriptor, a wake-up descriptor that
// interrupts poll(2) from another thread, cancellable whole writes and reads,
// and pipes and sockets created close-on-exec on every system (atomically
// where the system can, see base/platform.h).
//
// A blocked read is never woken by closing its descriptor from another thread;
// readers poll their descriptor together with a WakeFd instead.
//
// Thread safety: UniqueFd is not synchronised. WakeFd::Wake may be called from
// any thread at any time; the other functions are thread-compatible.
#pragma once

#include <sys/socket.h>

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

// Close-on-exec forms of pipe(2), socket(2) and accept(2) with their calling
// conventions (a descriptor, or -1 and errno), for code that works on raw
// descriptors. Where the system has no atomic form (pipe2, SOCK_CLOEXEC,
// accept4) the flag is set right after the call; the children Process starts
// get only their standard streams, so the gap never leaks into them.
// PipeCloexec makes both ends non-blocking when asked. SocketCloexec takes a
// plain type (SOCK_STREAM, SOCK_DGRAM). AcceptCloexec's descriptor is blocking
// whatever the listening socket is, as on Linux (BSD systems would otherwise
// pass O_NONBLOCK on from the listener).
int PipeCloexec(int fds[2], bool non_blocking = false);
int SocketCloexec(int domain, int type, int protocol);
int AcceptCloexec(int listen_fd, struct sockaddr* addr, socklen_t* addr_len);

// Tells whether a poll(2) result of POLLNVAL means that fd is not open. Some
// systems (macOS) report POLLNVAL for open devices that poll cannot wait on,
// such as /dev/null; those are ready, and the next read or write tells what
// they hold.
bool PollSaysClosed(int fd, short revents);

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

// Raises the soft limit on open descriptors to the hard limit, as servers do
// at start (macOS starts programs with 256), capped where the system caps it
// (OPEN_MAX and kern.maxfilesperproc on macOS). When the limit cannot be
// raised the process goes on with the old one. Returns the soft limit in force
// afterwards (0 when unknown, ULONG_MAX for no limit).
unsigned long RaiseOpenFileLimit();

}  // namespace base
