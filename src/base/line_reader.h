// LineReader reads newline-terminated lines from a descriptor with a hard
// maximum line length: the line feed is removed, a carriage return before it is
// dropped, and a last line without a line feed is delivered at end of input.
// The limit works like a line scanner whose buffer may grow to max_line bytes:
// a line fits when its bytes plus the line feed fit in max_line bytes (so the
// longest line has max_line - 1 bytes, with or without a final line feed). A
// longer line is the error LineTooLong() and ends the reader.
// ReadLine waits with poll(2) on the descriptor and on wake descriptors, so it
// is interrupted by the context's end or by Interrupt() from another thread; it
// never busy-polls. The descriptor may be blocking or non-blocking.
//
// Thread safety: ReadLine must be called from one thread at a time; Interrupt
// may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace base {

// End of input, after the last line was delivered.
const Error& EndOfFile();
// A line exceeded the reader's limit ("bufio.Scanner: token too long").
const Error& LineTooLong();

class LineReader {
 public:
  // Does not own fd.
  LineReader(int fd, size_t max_line, size_t initial_buffer = 64 * 1024);

  // The next line; EndOfFile() at the end; LineTooLong(); a read error; the
  // context's error; or Canceled() after Interrupt(). End of file, the line
  // errors, read errors and Interrupt() are final: every later call returns the
  // same error. The context's error is not: no input is lost, and a later call
  // with a live context goes on reading.
  Result<std::string> ReadLine(const Ctx& ctx);
  // Makes a blocked or later ReadLine return Canceled().
  void Interrupt();

 private:
  int fd_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;
  size_t scanned_ = 0;  // buf_[start_, scanned_) holds no line feed
  size_t initial_buffer_;
  Error sticky_;
  bool eof_ = false;
  std::atomic<bool> interrupted_{false};
  WakeFd wake_;      // Interrupt()
  WakeFd ctx_wake_;  // the context of the ReadLine call in progress
};

}  // namespace base
