#include "base/command.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/fd.h"

namespace base {

namespace {

// How long output is still read after the process group was killed (a
// descendant that left the group may hold the pipes open).
constexpr auto kDrainAfterKill = std::chrono::seconds(1);

// Reads what is available on fd into out (keeping at most cap bytes in
// total); false once the descriptor has reached its end or failed.
bool Drain(int fd, std::string* out, size_t cap) {
  char buf[16384];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    const size_t room = cap - std::min(cap, out->size());
    out->append(buf, std::min(room, static_cast<size_t>(n)));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

Result<CommandResult> RunCommand(const Ctx& ctx, SpawnOptions opts, const std::string& input, size_t max_output) {
  if (ctx->Done()) return Error::WithPayload(ctx->Err().message(), CommandError{}, ctx->Err());
  IgnoreSigpipe();  // a program that exits without reading its input
  opts.stdin_mode = Stdio::kPipe;
  opts.stdout_mode = Stdio::kPipe;
  opts.stderr_mode = Stdio::kPipe;
  auto spawned = Process::Spawn(opts);
  if (!spawned.ok()) return spawned.error();
  std::unique_ptr<Process> proc = std::move(*spawned);

  size_t written = 0;
  if (input.empty()) {
    proc->CloseStdin();
  } else if (Error e = SetNonBlocking(proc->stdin_fd(), true)) {
    (void)proc->SignalGroup(SIGKILL);
    return e;
  }

  WakeFd wake;
  Subscription on_cancel = ctx->OnCancel([&wake] { wake.Wake(); });
  CommandResult res;
  bool in_open = !input.empty(), out_open = true, err_open = true, killed = false;
  auto drain_until = std::chrono::steady_clock::time_point::max();
  Error poll_error;
  while (out_open || err_open) {
    int timeout_ms = -1;
    if (killed) {
      const auto left = drain_until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[4] = {{killed ? -1 : wake.fd(), POLLIN, 0},
                     {out_open ? proc->stdout_fd() : -1, POLLIN, 0},
                     {err_open ? proc->stderr_fd() : -1, POLLIN, 0},
                     {in_open && !killed ? proc->stdin_fd() : -1, POLLOUT, 0}};
    const int n = poll(fds, 4, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 && killed) break;
    if (n < 0 || fds[0].revents != 0) {
      if (n < 0) poll_error = SysError("poll", errno);
      (void)proc->SignalGroup(SIGKILL);
      killed = true;
      drain_until = std::chrono::steady_clock::now() + kDrainAfterKill;
      continue;
    }
    if (fds[1].revents != 0) out_open = Drain(proc->stdout_fd(), &res.out, max_output);
    if (fds[2].revents != 0) err_open = Drain(proc->stderr_fd(), &res.err, max_output);
    if (fds[3].revents != 0) {
      const ssize_t w = (fds[3].revents & POLLOUT) != 0
                            ? write(proc->stdin_fd(), input.data() + written, input.size() - written)
                            : -1;
      if (w > 0) written += static_cast<size_t>(w);
      // A reader that went away (EPIPE, POLLERR) ends the input; the exit
      // status tells the rest.
      if (written == input.size() || (w < 0 && errno != EINTR && errno != EAGAIN)) {
        proc->CloseStdin();
        in_open = false;
      }
    }
  }
  on_cancel.Reset();
  proc->CloseStdin();
  proc->CloseStdout();
  proc->CloseStderr();

  // A program that closed its output early may still run: the wait is bound
  // to the context as well.
  auto status = killed ? Result<ExitStatus>(poll_error ? poll_error : ctx->Err()) : proc->Wait(ctx);
  if (!status.ok()) {
    (void)proc->SignalGroup(SIGKILL);
    (void)proc->Wait(Background());
    const Error why = status.error();
    return Error::WithPayload(why.message(), CommandError{std::move(res.out), std::move(res.err)}, why);
  }
  res.status = *status;
  return res;
}

}  // namespace base
