// PtyManager serves the "pty." methods: login shells on new pseudo-terminals,
// held in memory for the life of the helper. Each session has a reader task
// that moves terminal output into a queue of at most 32 chunks (dropping the
// oldest chunk when the client falls behind, counted in "dropped") and a pump
// task that sends each chunk as a "pty.data" notification. When the terminal
// ends, every queued chunk is sent before the session's "pty.exit".
//
// Thread safety: all methods may be called concurrently. The manager's mutex
// guards only the session map and is never held while reading, writing or
// waiting. Notifications are sent from the sessions' tasks through the sink,
// which must be callable from any thread and must stay valid until the
// manager is destroyed. The destructor ends every session (as CloseAll does)
// and joins all their tasks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "farhand/server/method.h"

namespace farhand::server {

class PtyManager {
 public:
  explicit PtyManager(NotifySink notify);
  ~PtyManager();
  PtyManager(const PtyManager&) = delete;
  PtyManager& operator=(const PtyManager&) = delete;

  // Each takes the raw "params" value of its method.
  MethodResult Open(const base::Json& params);
  // Answers once all bytes have been written, without holding a thread
  // while the terminal takes no input.
  void Write(const base::Json& params, const Call& call);
  MethodResult Resize(const base::Json& params);
  MethodResult Close(const base::Json& params);
  MethodResult List(const base::Json& params);

  // Ends every session: closes its terminal and kills its shell (SIGKILL).
  // Does not wait for the sessions to end.
  void CloseAll();

  struct Session;

 private:
  std::shared_ptr<Session> Lookup(const std::string& id);
  void ReadLoop(const std::shared_ptr<Session>& s);
  void Pump(const std::shared_ptr<Session>& s);
  void Finish(const std::shared_ptr<Session>& s);
  void JoinEnded();

  NotifySink notify_;
  std::atomic<uint64_t> next_id_{0};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // registered sessions
  std::vector<std::shared_ptr<Session>> all_;                  // sessions whose tasks are not joined
};

// Registers "pty.open", "pty.write", "pty.resize", "pty.close" and "pty.list"
// on a new manager, which the caller keeps to call CloseAll when serving ends.
std::shared_ptr<PtyManager> RegisterPtyMethods(MethodTable& table, NotifySink notify);

}  // namespace farhand::server
