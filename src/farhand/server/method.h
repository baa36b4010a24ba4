// The method table of the helper and the Call through which a method answers.
//
// Every method family (fs, watch, proc, pty, net) registers its methods the
// same way: a MethodSpec names how the request is dispatched (answered on the
// reading thread, or on the worker pool for blocking work) and the function
// that runs it. Simple methods return a result object or an error carrying a
// protocol Error (Simple()); methods that answer later (long polls on timers)
// or stream a large answer take the Call and answer through it (Async()).
//
// Bindings decode their parameters with the helpers of server/binding.h, which
// turn undecodable parameters into EINVAL "invalid params: ...". A method that
// throws (an allocation failure included) is answered with EIO; no request
// ends the helper.
//
// Thread safety: Call is a cheap handle shared by copies; Reply may be called
// from any thread, once (later answers are ignored). Executor implementations
// are thread-safe. Sink implementations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace farhand::server {

using MethodResult = base::Result<base::OJson>;

// Sends one notification line ({"method":..., "params":...}).
using NotifySink = std::function<void(const std::string& method, base::OJson params)>;

// Where answers go: whole lines, or one line streamed in pieces while no
// other line may be written.
class Sink {
 public:
  // Exclusive use of the output for one line written in pieces. Write
  // returns false once the output has failed (the rest is dropped).
  class Lease {
   public:
    virtual ~Lease() = default;
    virtual bool Write(std::string_view bytes) = 0;
  };
  virtual ~Sink() = default;
  // Queues one or more whole lines (each ending in a line feed).
  virtual void WriteLines(std::string lines) = 0;
  // Waits until no other line is being written, then hands out the output
  // until the lease is destroyed.
  virtual std::unique_ptr<Lease> Exclusive() = 0;
};

// Runs work later: on the worker pool, or after a pause (the pause costs no
// thread; the work then runs on the pool).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Post(std::function<void()> fn) = 0;
  virtual void After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

class CallStream;

// One request being answered.
class Call {
 public:
  // on_done runs once, after the answer has been queued.
  Call(uint64_t id, Sink* sink, std::function<void()> on_done = nullptr);

  uint64_t id() const;
  // Answers with the result or the error; only the first answer counts.
  void Reply(MethodResult outcome) const;
  // Answers with an already encoded (HTML-safe JSON) result value.
  void ReplyRaw(std::string_view result_json) const;
  bool answered() const;

  // A result written in pieces (see CallStream): writes {"id":..,"result":
  // and head while holding the output.
  std::unique_ptr<CallStream> BeginStream(std::string_view head) const;

 private:
  friend class CallStream;
  struct State;
  bool Claim() const;
  void Done() const;
  std::shared_ptr<State> st_;
};

// A result written in pieces: Write adds bytes; Finish adds tail and closes
// the line, which answers the call. A stream destroyed without Finish cuts
// the line off with a bare line feed (an undecodable line that clients drop)
// and leaves the call unanswered, so that the method can still answer with
// an error.
class CallStream {
 public:
  ~CallStream();
  bool Write(std::string_view bytes);
  void Finish(std::string_view tail);

 private:
  friend class Call;
  CallStream(const Call& call, std::unique_ptr<Sink::Lease> lease) : call_(call), lease_(std::move(lease)) {}
  Call call_;
  std::unique_ptr<Sink::Lease> lease_;
  bool finished_ = false;
};

enum class Dispatch {
  kInline,  // quick and never blocking for long: answered on the reading thread
  kPool,    // blocking work: runs on the fixed worker pool
};

struct MethodSpec {
  std::function<void(const base::Json& params, const Call& call)> run;
  Dispatch dispatch = Dispatch::kPool;
};
using MethodTable = std::map<std::string, MethodSpec>;

MethodSpec Simple(std::function<MethodResult(const base::Json& params)> fn, Dispatch dispatch = Dispatch::kPool);
MethodSpec Async(std::function<void(const base::Json& params, const Call& call)> fn,
                 Dispatch dispatch = Dispatch::kPool);

// Runs spec on params and answers the call, turning anything the method
// throws into an EIO answer.
void RunGuarded(const MethodSpec& spec, const base::Json& params, const Call& call);
// The same for a later step of a method that answers through call.
void RunGuarded(const Call& call, const std::function<void()>& fn);

// Encoded answer lines (HTML-safe, ending in a line feed).
std::string ResponseLine(uint64_t id, const MethodResult& outcome);
std::string NotificationLine(const std::string& method, const base::OJson& params);

// Runs one method of the table and waits for its answer (tests and tools):
// the result (streamed results included, decoded again) or the error.
MethodResult CallForTest(const MethodTable& table, const std::string& method, const base::Json& params);

}  // namespace farhand::server
