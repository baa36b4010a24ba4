// ChildReaper reaps the helper's own child processes that nobody else waits
// for (the wrappers of background tasks), so that no zombies pile up while the
// helper runs. One thread waits on a pidfd per child (falling back to a short
// periodic check where pidfds are unavailable) and reaps each child by pid,
// never with waitpid(-1), so children owned by other code are left alone.
//
// Destroying the reaper stops and joins its thread; children still running
// are simply left to the system (they are adopted when the helper exits).
//
// Thread safety: Add may be called from any thread.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace farhand::server {

class ChildReaper {
 public:
  ChildReaper() = default;
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Starts watching pid, a child of this process.
  void Add(pid_t pid);

 private:
  void Run();

  std::mutex mu_;
  std::vector<pid_t> pending_;  // guarded by mu_
  bool stop_ = false;           // guarded by mu_
  bool started_ = false;        // guarded by mu_
  base::WakeFd wake_;
  std::thread thread_;
};

}  // namespace farhand::server
