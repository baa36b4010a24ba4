#include "parleyd/hostclient/local/stdin_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace parleyd::hostclient::local {

StdinWriter::StdinWriter(base::Process* proc) : proc_(proc) {
  if (proc_->stdin_fd() >= 0) (void)base::SetNonBlocking(proc_->stdin_fd(), true);
}

const base::Error& StdinWriter::ErrClosed() {
  static const base::Error* e = new base::Error(base::Error::New("file already closed"));
  return *e;
}

// Serialises writers. Waiting for a turn respects the caller's context and
// gives up once closing has begun.
base::Error StdinWriter::acquire(const base::Ctx& ctx, bool for_close) {
  base::Subscription sub = ctx->OnCancel([this] {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closing_ && !for_close) return ErrClosed();
    if (!writing_) break;
    if (ctx->Done()) return ctx->Err();
    cv_.wait(lock);
  }
  writing_ = true;
  return base::Error();
}

void StdinWriter::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
  }
  cv_.notify_all();
}

base::Error StdinWriter::WriteLine(const base::Ctx& ctx, const std::string& line, size_t* written) {
  *written = 0;
  if (base::Error err = acquire(ctx, false)) return err;
  base::Error err = writeRaw(ctx, line, written);
  release();
  return err;
}

// The raw write loop; the writer slot must be held.
base::Error StdinWriter::writeRaw(const base::Ctx& ctx, const std::string& line, size_t* written) {
  if (closed_) return ErrClosed();
  if (broken_) return base::Error::New("stdin broken by an interrupted write");
  const int fd = proc_->stdin_fd();
  std::optional<base::WakeFd> ctxWake;
  base::Subscription sub;
  while (*written < line.size()) {
    ssize_t n = ::write(fd, line.data() + *written, line.size() - *written);
    if (n > 0) {
      *written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      base::Error e = base::SysError("write", errno);
      if (*written > 0) broken_ = true;
      return e;
    }
    if (!ctxWake) {
      ctxWake.emplace();
      base::WakeFd* w = &*ctxWake;
      sub = ctx->OnCancel([w] { w->Wake(); });
    }
    pollfd fds[3] = {{fd, POLLOUT, 0}, {wake_.fd(), POLLIN, 0}, {ctxWake->fd(), POLLIN, 0}};
    int r = ::poll(fds, 3, -1);
    if (r < 0 && errno != EINTR) return base::SysError("poll", errno);
    base::Error stop;
    if (fds[1].revents != 0) stop = ErrClosed();
    if (!stop && ctx->Done()) stop = ctx->Err();
    if (stop) {
      if (*written > 0) broken_ = true;
      return stop;
    }
  }
  return base::Error();
}

void StdinWriter::Close(const base::Ctx* abort_ctx, const std::string& last_line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  wake_.Wake();
  cv_.notify_all();
  (void)acquire(base::Background(), true);
  wake_.Clear();
  if (abort_ctx != nullptr && !closed_ && !last_line.empty()) {
    size_t written = 0;
    (void)writeRaw(*abort_ctx, last_line, &written);
  }
  if (!closed_) {
    proc_->CloseStdin();
    closed_ = true;
  }
  release();
}

}  // namespace parleyd::hostclient::local
