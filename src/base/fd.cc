#include "base/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) Reset(o.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);  // never retried: Linux frees the descriptor even on EINTR
  fd_ = fd;
}

WakeFd::WakeFd() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
}

WakeFd::~WakeFd() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

int WakeFd::fd() const { return read_fd_; }

void WakeFd::Wake() {
  if (write_fd_ < 0) return;
  char b = 1;
  // A full pipe (EAGAIN) is already readable, which is all a wake-up needs.
  while (::write(write_fd_, &b, 1) < 0 && errno == EINTR) {
  }
}

void WakeFd::Clear() {
  if (read_fd_ < 0) return;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(read_fd_, buf, sizeof(buf));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

bool WakeFd::woken() const {
  if (read_fd_ < 0) return false;
  struct pollfd p = {read_fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLIN);
}

std::string ErrnoText(int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string s(desc);
  // The programs' error texts spell system errors in lower case
  // ("no such file or directory", "broken pipe").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error SysError(const std::string& what, int errnum) {
  return Error::WithPayload(what + ": " + ErrnoText(errnum), SysErrno{errnum});
}

Error MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
  return Error();
}

Error SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return SysError("fcntl", errno);
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return SysError("fcntl", errno);
  return Error();
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

namespace {

// A wake descriptor per thread, woken by the context being waited on. The
// subscription is dropped before the descriptor is cleared, so no wake-up of
// one wait leaks into the next.
WakeFd& ThreadCtxWake() {
  thread_local WakeFd wake;
  return wake;
}

class CtxWatch {
 public:
  explicit CtxWatch(const Ctx& ctx) : ctx_(ctx) {
    if (ctx_ && ctx_ != Background()) {
      wake_ = &ThreadCtxWake();
      WakeFd* w = wake_;
      sub_ = ctx_->OnCancel([w] { w->Wake(); });
    }
  }
  ~CtxWatch() {
    if (wake_) {
      sub_.Reset();
      wake_->Clear();
    }
  }
  CtxWatch(const CtxWatch&) = delete;
  CtxWatch& operator=(const CtxWatch&) = delete;
  int fd() const { return wake_ ? wake_->fd() : -1; }

 private:
  const Ctx& ctx_;
  WakeFd* wake_ = nullptr;
  Subscription sub_;
};

// Polls fd for events together with the context and the optional wake
// descriptor. Success when fd is ready (or in error/hang-up, which the next
// read or write reports).
Error PollFd(int fd, short events, const Ctx& ctx, WakeFd* wake, const CtxWatch& watch) {
  for (;;) {
    if (ctx && ctx->Done()) return ctx->Err();
    struct pollfd p[3] = {{fd, events, 0}, {watch.fd(), POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
    int r = ::poll(p, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", errno);
    }
    if (p[0].revents & POLLNVAL) return SysError("poll", EBADF);
    if (ctx && ctx->Done()) return ctx->Err();
    if (p[2].revents) return Canceled();
    if (p[0].revents) return Error();
  }
}

bool IsBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && !(flags & O_NONBLOCK);
}

}  // namespace

Error WriteAll(int fd, std::string_view data, const Ctx& ctx, WakeFd* wake) {
  IgnoreSigpipe();
  if (ctx && ctx->Done()) return ctx->Err();
  if (wake && wake->woken()) return Canceled();
  bool cancellable = wake != nullptr || (ctx && ctx != Background());
  bool blocking = IsBlocking(fd);
  // A blocking descriptor is written in pieces no larger than PIPE_BUF after
  // poll reports room, so that no single write blocks for long.
  constexpr size_t kBlockingChunk = PIPE_BUF;
  std::optional<CtxWatch> watch;
  while (!data.empty()) {
    size_t n = data.size();
    if (blocking && cancellable) {
      if (!watch) watch.emplace(ctx);
      if (Error err = PollFd(fd, POLLOUT, ctx, wake, *watch)) return err;
      n = std::min(n, kBlockingChunk);
    }
    ssize_t w = ::write(fd, data.data(), n);
    if (w > 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!watch) watch.emplace(ctx);
      if (Error err = PollFd(fd, POLLOUT, ctx, wake, *watch)) return err;
      continue;
    }
    return SysError("write", w < 0 ? errno : EIO);
  }
  return Error();
}

Error WaitReadable(int fd, const Ctx& ctx, WakeFd* wake) {
  if (ctx && ctx->Done()) return ctx->Err();
  CtxWatch watch(ctx);
  return PollFd(fd, POLLIN, ctx, wake, watch);
}

}  // namespace base
