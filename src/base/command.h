// RunCommand runs one short-lived program to its end: it feeds the given
// bytes to the program's standard input (then closes it), collects standard
// output and standard error separately (each up to a cap; the rest is read
// and dropped) and waits for the exit status, all bound to a context. When
// the context ends first (cancelled or past its deadline), the program's
// process group is killed, what it wrote so far is kept, and the result is
// the context's error. A program that exits non-zero is not an error here:
// the caller reads the status.
//
// Thread safety: RunCommand shares nothing between calls; any number may run
// at once from different threads.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace base {

struct CommandResult {
  ExitStatus status;
  std::string out;  // standard output, at most max_output bytes
  std::string err;  // standard error, at most max_output bytes
};

struct CommandError {
  std::string out, err;  // what the program had written when it was killed
};

// opts' standard stream modes are ignored: all three are pipes. Errors:
// Process::Spawn's; the context's error (with a CommandError payload holding
// the partial output) when it ended before the program did.
Result<CommandResult> RunCommand(const Ctx& ctx, SpawnOptions opts, const std::string& input,
                                 size_t max_output = size_t{1} << 20);

}  // namespace base
