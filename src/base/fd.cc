#include "base/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/platform.h"

#if PARLEY_HAVE_MAXFILESPERPROC
#include <sys/sysctl.h>
#endif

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
  if (PipeCloexec(fds, /*non_blocking=*/true) == 0) {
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

namespace {

// strerror_r comes in two forms: XSI (int, the text in buf) and GNU (the text
// returned, buf maybe unused). Both give nullptr for an unknown value.
[[maybe_unused]] const char* StrerrorResult(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }

const char* ErrnoDescription(int errnum, char* buf, size_t size) {
#if PARLEY_HAVE_STRERRORDESC_NP
  (void)buf;
  (void)size;
  return ::strerrordesc_np(errnum);
#else
  buf[0] = '\0';
  const char* text = StrerrorResult(::strerror_r(errnum, buf, size), buf);
  // Unknown values: "Unknown error 1234" (glibc), "Unknown error: 1234" (macOS).
  if (text == nullptr || text[0] == '\0' || ::strncmp(text, "Unknown error", 13) == 0) return nullptr;
  return text;
#endif
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  const char* desc = ErrnoDescription(errnum, buf, sizeof buf);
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
  if (PipeCloexec(fds) != 0) return SysError("pipe", errno);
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

namespace {

// Sets close-on-exec (and non-blocking, when asked) on a new descriptor;
// closes it and returns -1 with errno on failure.
[[maybe_unused]] int FinishFd(int fd, bool non_blocking) {
  if (fd < 0) return -1;
  int flags = ::fcntl(fd, F_GETFD);
  bool ok = flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
  if (ok) {
    int fl = ::fcntl(fd, F_GETFL);
    int want = non_blocking ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    ok = fl >= 0 && (want == fl || ::fcntl(fd, F_SETFL, want) == 0);
  }
  if (!ok) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int PipeCloexec(int fds[2], bool non_blocking) {
#if PARLEY_HAVE_PIPE2
  return ::pipe2(fds, O_CLOEXEC | (non_blocking ? O_NONBLOCK : 0));
#else
  int raw[2];
  if (::pipe(raw) != 0) return -1;
  if (FinishFd(raw[0], non_blocking) < 0) {
    int e = errno;
    ::close(raw[1]);
    errno = e;
    return -1;
  }
  if (FinishFd(raw[1], non_blocking) < 0) {
    int e = errno;
    ::close(raw[0]);
    errno = e;
    return -1;
  }
  fds[0] = raw[0];
  fds[1] = raw[1];
  return 0;
#endif
}

int SocketCloexec(int domain, int type, int protocol) {
#if PARLEY_HAVE_SOCK_CLOEXEC
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#else
  return FinishFd(::socket(domain, type, protocol), /*non_blocking=*/false);
#endif
}

int AcceptCloexec(int listen_fd, struct sockaddr* addr, socklen_t* addr_len) {
#if PARLEY_HAVE_SOCK_CLOEXEC
  return ::accept4(listen_fd, addr, addr_len, SOCK_CLOEXEC);
#else
  return FinishFd(::accept(listen_fd, addr, addr_len), /*non_blocking=*/false);
#endif
}

bool PollSaysClosed(int fd, short revents) {
  return (revents & POLLNVAL) && ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

unsigned long RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  rlim_t want = lim.rlim_max;
#if PARLEY_HAVE_MAXFILESPERPROC
  // macOS refuses a soft limit above the per-process maximum (and
  // RLIM_INFINITY, the usual hard limit there).
  int per_proc = 0;
  size_t size = sizeof per_proc;
  if (::sysctlbyname("kern.maxfilesperproc", &per_proc, &size, nullptr, 0) == 0 && per_proc > 0 &&
      static_cast<rlim_t>(per_proc) < want) {
    want = static_cast<rlim_t>(per_proc);
  }
#endif
  // Candidates from the highest down: a system that caps the soft limit below
  // the hard one without saying where (EINVAL) gets OPEN_MAX next.
  rlim_t candidates[2] = {want, want};
#ifdef OPEN_MAX
  if (static_cast<rlim_t>(OPEN_MAX) < want) candidates[1] = static_cast<rlim_t>(OPEN_MAX);
#endif
  for (rlim_t c : candidates) {
    if (c <= lim.rlim_cur) break;
    struct rlimit next = lim;
    next.rlim_cur = c;
    if (::setrlimit(RLIMIT_NOFILE, &next) == 0) {
      lim.rlim_cur = c;
      break;
    }
  }
  if (lim.rlim_cur == RLIM_INFINITY) return static_cast<unsigned long>(-1);
  return static_cast<unsigned long>(lim.rlim_cur);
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
    if (PollSaysClosed(fd, p[0].revents)) return SysError("poll", EBADF);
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
