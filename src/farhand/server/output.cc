#include "farhand/server/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace farhand::server {

namespace {
// A drained buffer larger than this is released rather than kept for reuse.
constexpr size_t kKeepCapacity = 256 * 1024;
}  // namespace

bool WriteFully(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd p = {fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

class OutputWriter::ExclusiveLease : public Sink::Lease {
 public:
  explicit ExclusiveLease(OutputWriter* w) : w_(w) {}
  ~ExclusiveLease() override {
    {
      std::lock_guard<std::mutex> lock(w_->mu_);
      w_->exclusive_ = false;
    }
    w_->cv_.notify_all();
    w_->room_cv_.notify_all();
  }
  bool Write(std::string_view bytes) override {
    if (broken_) return false;
    if (!WriteFully(w_->fd_, bytes)) {
      broken_ = true;
      std::lock_guard<std::mutex> lock(w_->mu_);
      w_->failed_ = true;
    }
    return !broken_;
  }

 private:
  OutputWriter* w_;
  bool broken_ = false;
};

OutputWriter::OutputWriter(int fd, size_t high_water) : fd_(fd), high_water_(high_water) {
  thread_ = std::thread([this] { Run(); });
}

OutputWriter::~OutputWriter() { Close(); }

bool OutputWriter::failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

void OutputWriter::WriteLines(std::string lines) {
  std::unique_lock<std::mutex> lock(mu_);
  room_cv_.wait(lock, [this] { return failed_ || closing_ || queued_.size() < high_water_; });
  if (failed_ || closing_) return;
  if (queued_.empty()) {
    queued_ = std::move(lines);
  } else {
    queued_ += lines;
  }
  if (!writing_) cv_.notify_one();
}

std::unique_ptr<Sink::Lease> OutputWriter::Exclusive() {
  std::unique_lock<std::mutex> lock(mu_);
  room_cv_.wait(lock, [this] { return !writing_ && !exclusive_; });
  exclusive_ = true;
  return std::make_unique<ExclusiveLease>(this);
}

void OutputWriter::Run() {
  std::string batch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return (!queued_.empty() && !exclusive_) || (closing_ && !exclusive_); });
    if (queued_.empty()) {
      if (closing_) break;
      continue;
    }
    batch.swap(queued_);
    writing_ = true;
    room_cv_.notify_all();
    bool failed = failed_;
    lock.unlock();
    bool ok = failed || WriteFully(fd_, batch);
    batch.clear();
    if (batch.capacity() > kKeepCapacity) std::string().swap(batch);
    lock.lock();
    writing_ = false;
    if (!ok) failed_ = true;
    if (failed_) std::string().swap(queued_);
    room_cv_.notify_all();
  }
}

void OutputWriter::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_ && !thread_.joinable()) return;
    closing_ = true;
  }
  cv_.notify_all();
  room_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace farhand::server
