#include "parleyd/transport/imessage/applescript.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "base/process.h"
#include "base/text.h"

namespace parleyd::imessage {

namespace {

using base::Error;

// Output kept from one osascript run; the rest is read and dropped.
constexpr size_t kMaxOutput = 1 << 20;
// How long output is still read after the process group was killed.
constexpr auto kDrainAfterKill = std::chrono::seconds(1);

std::string Quoted(std::string_view s) { return "\"" + EscapeAppleScript(s) + "\""; }

// Reads whatever is available on fd into out (up to kMaxOutput in total);
// false once the descriptor has reached its end or failed.
bool Drain(int fd, std::string* out) {
  char buf[16384];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    const size_t room = kMaxOutput - std::min(kMaxOutput, out->size());
    out->append(buf, std::min(room, static_cast<size_t>(n)));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

std::string EscapeAppleScript(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string SendTextScript(std::string_view text, std::string_view chat_id) {
  return "tell application \"Messages\" to send " + Quoted(text) + " to chat id " + Quoted(chat_id);
}

std::string SendFileScript(std::string_view path, std::string_view chat_id) {
  return "tell application \"Messages\" to send POSIX file " + Quoted(path) + " to chat id " + Quoted(chat_id);
}

base::Result<std::string> OsascriptRunner::Run(const base::Ctx& ctx, const std::string& script) {
  auto failure = [](const Error& run_error, std::string_view output) {
    return Error::WithCause(
        "osascript: " + run_error.message() + " (output: " + std::string(base::TrimSpace(output)) + ")", run_error);
  };
  if (ctx->Done()) return failure(ctx->Err(), "");

  base::SpawnOptions opts;
  opts.program = "osascript";
  opts.args = {"-e", script};
  opts.stdin_mode = base::Stdio::kNull;
  auto spawned = base::Process::Spawn(opts);
  if (!spawned.ok()) return failure(spawned.error(), "");
  std::unique_ptr<base::Process> proc = std::move(*spawned);

  base::WakeFd wake;
  base::Subscription on_cancel = ctx->OnCancel([&wake] { wake.Wake(); });
  std::string output;
  bool out_open = true, err_open = true, killed = false;
  auto drain_until = std::chrono::steady_clock::time_point::max();
  while (out_open || err_open) {
    int timeout_ms = -1;
    if (killed) {
      const auto left = drain_until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[3] = {{killed ? -1 : wake.fd(), POLLIN, 0},
                     {out_open ? proc->stdout_fd() : -1, POLLIN, 0},
                     {err_open ? proc->stderr_fd() : -1, POLLIN, 0}};
    const int n = poll(fds, 3, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 && killed) break;
    if (n < 0 || fds[0].revents != 0) {
      // The caller gave up (or we cannot wait any more): kill the group and
      // keep what it had written, for a short while at most (a descendant
      // that left the group may hold the pipes open).
      (void)proc->SignalGroup(SIGKILL);
      killed = true;
      drain_until = std::chrono::steady_clock::now() + kDrainAfterKill;
      continue;
    }
    if (fds[1].revents != 0) out_open = Drain(proc->stdout_fd(), &output);
    if (fds[2].revents != 0) err_open = Drain(proc->stderr_fd(), &output);
  }
  on_cancel.Reset();
  proc->CloseStdout();
  proc->CloseStderr();

  // A program that closed its output early may still run: the wait is
  // bound to the caller's context as well.
  auto status = proc->Wait(ctx);
  if (!status.ok()) {
    (void)proc->SignalGroup(SIGKILL);
    status = proc->Wait(base::Background());
  }
  if (!status.ok()) return failure(status.error(), output);
  if (!status->success()) return failure(Error::New(status->String()), output);
  return output;
}

}  // namespace parleyd::imessage
