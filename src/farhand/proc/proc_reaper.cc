#include "farhand/proc/proc_reaper.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace farhand::server {

namespace {

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// How often children without a pidfd are checked.
constexpr int kFallbackPollMs = 200;

}  // namespace

ChildReaper::~ChildReaper() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.Wake();
  if (thread_.joinable()) thread_.join();
}

void ChildReaper::Add(pid_t pid) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    pending_.push_back(pid);
    if (!started_) {
      // Without a thread the child is left to be adopted when the helper
      // exits; the task itself is unaffected.
      try {
        thread_ = std::thread([this] { Run(); });
        started_ = true;
      } catch (const std::system_error&) {
        pending_.clear();
        return;
      }
    }
  }
  wake_.Wake();
}

void ChildReaper::Run() {
  struct Child {
    pid_t pid;
    base::UniqueFd pidfd;
  };
  std::vector<Child> children;
  for (;;) {
    wake_.Clear();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      for (pid_t pid : pending_) children.push_back(Child{pid, base::UniqueFd(PidfdOpen(pid))});
      pending_.clear();
    }
    // Reap whatever has ended.
    for (size_t i = 0; i < children.size();) {
      int status = 0;
      pid_t r = ::waitpid(children[i].pid, &status, WNOHANG);
      if (r == children[i].pid || (r < 0 && errno == ECHILD)) {
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    std::vector<pollfd> fds;
    fds.push_back(pollfd{wake_.fd(), POLLIN, 0});
    bool fallback = false;
    for (const Child& c : children) {
      if (c.pidfd.valid()) {
        fds.push_back(pollfd{c.pidfd.get(), POLLIN, 0});
      } else {
        fallback = true;
      }
    }
    int r = ::poll(fds.data(), fds.size(), fallback ? kFallbackPollMs : -1);
    if (r < 0 && errno != EINTR) ::poll(nullptr, 0, kFallbackPollMs);  // avoid spinning
  }
}

}  // namespace farhand::server
