// LineReader reads newline-terminated lines from a descriptor with a hard
// maximum line length: the line feed is removed, a carriage return before it is
// dropped, and a last line without a line feed is delivered at end of input.
// A line longer than the limit is the error LineTooLong() and ends the reader.
// ReadLine waits with poll(2) on the descriptor and on a wake descriptor, so it
// is interrupted by the context's end or by Interrupt() from another thread.
//
// Thread safety: ReadLine must be called from one thread at a time; Interrupt
// may be called from any thread.
#pragma once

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

  // The next line; EndOfFile() at the end; LineTooLong(); a read error; or the
  // context's error / Canceled() after Interrupt(). After an error every later
  // call returns the same error.
  Result<std::string> ReadLine(const Ctx& ctx);
  // Makes a blocked or later ReadLine return Canceled().
  void Interrupt();

 private:
  int fd_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;
  Error sticky_;
  bool eof_ = false;
  WakeFd wake_;
};

}  // namespace base
