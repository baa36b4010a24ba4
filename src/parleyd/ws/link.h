// Inside the ws package: the state one connection shares between its callers'
// threads (conn.cc) and its I/O thread (link.cc, the only file that includes
// Asio and Beast), and the interface of the I/O side.
//
// Thread safety: Shared's mutable fields are guarded by Shared::mu; Link's
// Start*/PumpWrites/Abort run on the I/O thread only (reach them through
// Post), Post itself from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "parleyd/ws/url.h"
#include "parleyd/ws/ws.h"

namespace parleyd::ws::internal {

// Whole messages wait for Read in Shared::inbox; the background read pauses
// while it holds this many messages or max_message bytes.
inline constexpr size_t kInboxMessages = 16;

struct WriteOp {
  MessageType type = MessageType::kText;
  std::string data;
  bool started = false;  // handed to the stream
  bool done = false;
  base::Error err;
};

struct Shared {
  Shared(Endpoint e, Options o, std::optional<Proxy> p)
      : ep(std::move(e)), opts(std::move(o)), proxy(std::move(p)), label(ep.Label()) {}

  // Records the end of the connection (the first errors win) and fails the
  // writes that have not started.
  void Fail(const base::Error& read_error, const base::Error& write_error);
  void FailQueuedLocked();
  base::Error WriteClosedError(const std::string& why) const;

  const Endpoint ep;
  const Options opts;
  const std::optional<Proxy> proxy;
  const std::string label;

  std::mutex mu;
  std::condition_variable cv;
  // Connect.
  bool connect_done = false;
  base::Error connect_err;
  base::Error abort_reason;  // set when the connecting caller's context ends
  // Reading.
  std::deque<Message> inbox;
  size_t inbox_bytes = 0;
  bool read_paused = false;
  base::Error read_err;
  // Writing.
  std::deque<std::shared_ptr<WriteOp>> writes;
  bool writing = false;
  base::Error write_err;
  // Closing.
  bool close_started = false;
  bool close_done = false;
  base::Error close_result;
};

class Link {
 public:
  // Drops the connection and joins the I/O thread.
  virtual ~Link() = default;
  virtual void Post(std::function<void()> fn) = 0;

  // On the I/O thread. Each reports through Shared: StartConnect sets
  // connect_done; the read loop fills the inbox or sets read_err;
  // PumpWrites sends the queued writes one by one; StartClose sets
  // close_done within close_timeout.
  virtual void StartConnect() = 0;
  virtual void StartRead() = 0;
  virtual void PumpWrites() = 0;
  virtual void StartClose(int code, std::string reason) = 0;
  // Drops the connection: every pending operation completes soon.
  virtual void Abort() = 0;
};

// Builds the I/O side for s (TLS settings are loaded here) and starts its
// thread. s must outlive the Link.
base::Result<std::unique_ptr<Link>> NewLink(Shared& s);

}  // namespace parleyd::ws::internal
