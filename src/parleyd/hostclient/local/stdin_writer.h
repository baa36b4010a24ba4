// StdinWriter writes whole lines to a child's standard input for the agent
// session: one writer at a time, each line in one write unless the pipe is
// full, in which case the rest follows as the child reads and the wait ends
// with the caller's context or with Close. A line interrupted after part of it
// went out leaves the stream unusable (later writes fail), since the child
// would read a broken line.
//
// Thread safety: WriteLine may be called from any number of threads (they are
// served one at a time); Close may be called from any thread, also while a
// writer is blocked on a full pipe, which it then interrupts.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"

namespace parleyd::hostclient::local {

class StdinWriter {
 public:
  // The process must outlive the writer; its standard input is made
  // non-blocking.
  explicit StdinWriter(base::Process* proc);

  // The error of a write after Close has begun: "file already closed".
  static const base::Error& ErrClosed();

  // Writes line (with its line feed). *written tells how much went out.
  // Errors: ErrClosed, ctx's error, or the system's write error.
  base::Error WriteLine(const base::Ctx& ctx, const std::string& line, size_t* written);

  // Ends the child's input: interrupts a blocked writer, waits for the writer
  // slot, writes last_line (when non-empty and abort_ctx is given, bounded by
  // it) and closes the pipe. Later writes fail with ErrClosed.
  void Close(const base::Ctx* abort_ctx, const std::string& last_line);

 private:
  base::Error acquire(const base::Ctx& ctx, bool for_close);
  void release();
  base::Error writeRaw(const base::Ctx& ctx, const std::string& line, size_t* written);

  base::Process* const proc_;
  // Writer slot: mu_ guards closing_ and writing_; closed_ and broken_ belong
  // to whoever holds the slot.
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool broken_ = false;
  base::WakeFd wake_;
};

}  // namespace parleyd::hostclient::local
