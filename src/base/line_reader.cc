#include "base/line_reader.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace base {

const Error& EndOfFile() {
  static const Error* e = new Error(Error::New("EOF"));
  return *e;
}

const Error& LineTooLong() {
  static const Error* e = new Error(Error::New("bufio.Scanner: token too long"));
  return *e;
}

LineReader::LineReader(int fd, size_t max_line, size_t initial_buffer)
    : fd_(fd), max_line_(std::max<size_t>(max_line, 1)), initial_buffer_(std::max<size_t>(initial_buffer, 512)) {}

void LineReader::Interrupt() {
  interrupted_.store(true);
  wake_.Wake();
}

namespace {

std::string TakeLine(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<std::string> LineReader::ReadLine(const Ctx& ctx) {
  std::optional<Subscription> ctx_sub;
  struct ClearOnExit {
    std::optional<Subscription>& sub;
    WakeFd& wake;
    ~ClearOnExit() {
      if (sub) {
        sub->Reset();  // waits for a callback running on another thread
        wake.Clear();
      }
    }
  } clear_on_exit{ctx_sub, ctx_wake_};

  for (;;) {
    if (sticky_) return sticky_;
    if (interrupted_.load()) {
      sticky_ = Canceled();
      continue;
    }
    size_t nl = buf_.find('\n', std::max(scanned_, start_));
    if (nl != std::string::npos) {
      if (nl - start_ + 1 > max_line_) {
        sticky_ = LineTooLong();
        continue;
      }
      std::string line = TakeLine(std::string_view(buf_).substr(start_, nl - start_));
      start_ = nl + 1;
      scanned_ = start_;
      return line;
    }
    scanned_ = buf_.size();
    size_t pending = buf_.size() - start_;
    if (pending >= max_line_) {
      sticky_ = LineTooLong();
      continue;
    }
    if (eof_) {
      if (pending > 0) {
        std::string line = TakeLine(std::string_view(buf_).substr(start_));
        start_ = scanned_ = buf_.size();
        return line;
      }
      sticky_ = EndOfFile();
      continue;
    }
    if (ctx && ctx->Done()) return ctx->Err();

    // Keep only the unfinished line, then read more of it.
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      if (buf_.empty() && buf_.capacity() > 4 * initial_buffer_) std::string().swap(buf_);
    }
    if (!ctx_sub && ctx && ctx != Background()) {
      WakeFd* w = &ctx_wake_;
      ctx_sub.emplace(ctx->OnCancel([w] { w->Wake(); }));
    }
    struct pollfd p[3] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}, {ctx_sub ? ctx_wake_.fd() : -1, POLLIN, 0}};
    int r = ::poll(p, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      sticky_ = SysError("poll", errno);
      continue;
    }
    if (p[1].revents) continue;  // Interrupt(): handled at the top
    if (ctx && ctx->Done()) return ctx->Err();
    // An open descriptor poll cannot wait on (macOS: /dev/null) is read
    // directly: /dev/null is then the end of input, as everywhere else.
    if (PollSaysClosed(fd_, p[0].revents)) {
      sticky_ = SysError("read", EBADF);
      continue;
    }
    if (p[0].revents == 0) continue;

    // A fixed-size read: resize() zero-fills what it adds, so growing the
    // request with the pending line would make long lines quadratic.
    size_t want = std::min(initial_buffer_, max_line_ - pending);
    size_t old = buf_.size();
    buf_.resize(old + want);
    ssize_t n = ::read(fd_, buf_.data() + old, want);
    buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n == 0) {
      eof_ = true;
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    sticky_ = SysError("read", errno);
  }
}

}  // namespace base
