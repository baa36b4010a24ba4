// Server is the helper's JSON-lines RPC core: it reads one request per line,
// looks the method up in its method table and answers every request with one
// response line, plus unsolicited notifications, each a whole line.
//
// Dispatch: quick methods (hello, fs.stat, ...) are answered on the reading
// thread; blocking work runs on a fixed worker pool; waits (long polls) sit
// on the pool's timers and cost no thread. Answers are gathered by the
// OutputWriter and written in batches. Back-pressure: while the output is not
// being read, or too many requests are in flight, the reader stops taking
// requests. After a burst, once the helper is idle, freed memory is handed
// back to the system.
//
// Method families (fs, watch, tasks, terminals, ports) add their methods
// through Module functions given at construction; each may return a
// shutdown hook that Serve runs after the last request has been answered.
//
// Thread safety: Serve runs once, on one thread. Send may be called from any
// thread at any time (before Serve, and after it returned, it drops the
// message). Method bindings run concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "farhand/protocol/protocol.h"
#include "farhand/server/method.h"
#include "farhand/server/output.h"
#include "farhand/server/workers.h"

namespace farhand::server {

inline constexpr const char* kProtocolVersion = "1.1.0";
// The longest request line: 96 MiB.
inline constexpr size_t kMaxLine = 96u << 20;

struct ModuleContext {
  std::string state_dir;
  NotifySink notify;
  Executor* executor = nullptr;  // the worker pool and its timers
};
// Adds a module's methods; the returned hook (may be empty) runs at shutdown.
using Module = std::function<std::function<void()>(MethodTable&, const ModuleContext&)>;

struct ServerOptions {
  std::string state_dir;
  // The user's home directory for "hello" (empty when unknown).
  std::string home;
  std::vector<Module> modules;
  // Threads for blocking work.
  size_t workers = 4;
  // Requests accepted but not yet answered (long polls included) before the
  // reader pauses.
  size_t max_in_flight = 16384;
  // Bytes of queued output before producers wait.
  size_t output_high_water = OutputWriter::kDefaultHighWater;
  // Quiet time after which freed memory is returned to the system.
  std::chrono::milliseconds trim_after{100};
};

// Parses one request line; nullopt for a line that is dropped unanswered (not
// JSON, not an object, an id that is not an unsigned integer, a method that
// is not a string).
std::optional<protocol::Request> ParseRequest(std::string_view line);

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
  // request has been answered and the module hooks have run.
  base::Error Serve(int in_fd, int out_fd);

  // Writes one notification line.
  void Send(const std::string& method, const base::OJson& params);

  const MethodTable& methods() const { return methods_; }

 private:
  void HandleLine(std::string_view line);
  void Finished();
  void WaitInFlightBelow(size_t n);

  ServerOptions options_;
  std::unique_ptr<WorkerPool> pool_;
  MethodTable methods_;
  std::vector<std::function<void()>> shutdown_hooks_;

  std::shared_mutex out_mu_;
  OutputWriter* out_ = nullptr;  // guarded by out_mu_; set while serving
  class BatchSink;
  BatchSink* batch_ = nullptr;   // the reading thread's own; set while serving

  std::mutex flight_mu_;
  std::condition_variable flight_cv_;
  size_t in_flight_ = 0;
};

// The state directory: ORLIX_HELPER_STATE_DIR when set and non-empty, else
// HOME/.cache/orlix/helper/state; an error when HOME is unset or empty.
base::Result<std::string> ResolveStateDir();

}  // namespace farhand::server
