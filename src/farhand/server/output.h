// OutputWriter is the helper's standard output: whole lines from any thread
// are gathered in one buffer and written by a writer thread in batches (one
// write(2) takes everything queued meanwhile), so a burst of small answers
// costs few system calls. One line at a time may instead be streamed straight
// to the descriptor through an exclusive lease; queued lines wait meanwhile.
//
// Back-pressure: while the queued bytes exceed the high-water mark (because
// the reader of the output is slow or gone), WriteLines blocks its caller, so
// the request reader stops taking requests instead of holding an unbounded
// amount of encoded answers. A line larger than the mark is accepted once the
// queue is below it. Write errors end output quietly: later lines are dropped.
//
// Thread safety: every method may be called from any thread. Close waits for
// the queue to drain (or the output to fail) and joins the writer thread;
// lines written after Close are dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "farhand/server/method.h"

namespace farhand::server {

class OutputWriter : public Sink {
 public:
  static constexpr size_t kDefaultHighWater = 1 << 20;

  // Does not own fd.
  explicit OutputWriter(int fd, size_t high_water = kDefaultHighWater);
  ~OutputWriter() override;
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  void WriteLines(std::string lines) override;
  std::unique_ptr<Lease> Exclusive() override;
  // Flushes and stops; idempotent.
  void Close();
  // Whether some write to the descriptor has failed.
  bool failed() const;

 private:
  class ExclusiveLease;
  void Run();
  bool WriteFd(std::string_view data);  // without the lock

  const int fd_;
  const size_t high_water_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // the writer thread waits for work
  std::condition_variable room_cv_;  // producers wait for room or the lease
  std::string queued_;
  bool writing_ = false;    // the writer thread is in write(2)
  bool exclusive_ = false;  // a lease is out
  bool failed_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// Writes all of data to fd, waiting on a non-blocking descriptor; false on a
// write error.
bool WriteFully(int fd, std::string_view data);

}  // namespace farhand::server
