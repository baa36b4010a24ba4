// Server is the helper's JSON-lines RPC server: it reads one request per line,
// runs each request on a task of its own, looks the method up in its method
// table and writes one response per request, plus unsolicited notifications,
// as whole flushed lines under one write lock.
//
// Modules that live outside this package (tasks, terminals, ports) add their
// methods through Module functions given at construction; each may return a
// shutdown hook that Serve runs after the last request has finished and before
// the watcher stops.
//
// Thread safety: Serve runs once, on one thread. Send may be called from any
// thread at any time (before Serve, and after it returned, it drops the
// message). Method bindings run concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "farhand/protocol/protocol.h"
#include "farhand/server/method.h"
#include "farhand/server/watcher.h"

namespace farhand::server {

inline constexpr const char* kProtocolVersion = "1.1.0";
// The longest request line: 96 MiB.
inline constexpr size_t kMaxLine = 96u << 20;

struct ModuleContext {
  std::string state_dir;
  NotifySink notify;
};
// Adds a module's methods; the returned hook (may be empty) runs at shutdown.
using Module = std::function<std::function<void()>(MethodTable&, const ModuleContext&)>;

struct ServerOptions {
  std::string state_dir;
  // Scan interval of the path watcher; zero or negative means 500 ms.
  std::chrono::nanoseconds watch_interval{0};
  // The user's home directory for "hello" (empty when unknown).
  std::string home;
  std::vector<Module> modules;
};

// Parses one request line; nullopt for a line that is dropped unanswered (not
// JSON, not an object, an id that is not an unsigned integer, a method that
// is not a string).
std::optional<protocol::Request> ParseRequest(const std::string& line);

// {"id":..,"result":..} or {"id":..,"error":{"code":..,"message":..}}.
base::OJson ResponseJson(uint64_t id, MethodResult outcome);

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves in_fd until end of input, writing to out_fd. Returns success at
  // the end of input and the read error otherwise, in both cases after every
  // request has been answered, the module hooks have run and the watcher has
  // stopped.
  base::Error Serve(int in_fd, int out_fd);

  // Writes one message as a line (HTML-safe JSON), flushed, under the write lock.
  void Send(const base::OJson& message);
  // Handles one request line and returns the response line's JSON, or
  // nullopt when the line is dropped.
  std::optional<base::OJson> Handle(const std::string& line);

  const MethodTable& methods() const { return methods_; }

 private:
  class TaskPool;

  ServerOptions options_;
  std::mutex write_mu_;
  int out_fd_ = -1;  // guarded by write_mu_
  std::unique_ptr<Watcher> watcher_;
  MethodTable methods_;
  std::vector<std::function<void()>> shutdown_hooks_;
};

// The state directory: ORLIX_HELPER_STATE_DIR when set and non-empty, else
// HOME/.cache/orlix/helper/state; an error when HOME is unset or empty.
base::Result<std::string> ResolveStateDir();

}  // namespace farhand::server
