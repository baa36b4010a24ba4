// A fake signal-cli daemon for tests, speaking as signal-cli 0.13 does.
//
// Over HTTP (Start): POST /api/v1/rpc answers the JSON-RPC methods the
// gateway uses (send, sendTyping, sendReaction, version) with signal-cli's
// result shapes and records every call; GET /api/v1/events is a Server-Sent
// Events stream whose events are, as signal-cli writes them, "event:receive"
// with "data:{"envelope":...,"account":...}" (not wrapped in a JSON-RPC
// notification). Each queued event is written to exactly one stream; events
// queued while no stream is open wait for the next one.
//
// Over a unix socket (ServeSocket, as "daemon --socket PATH"): one JSON-RPC
// request per line, answers and "receive" notifications as lines. In manual
// receive mode nothing is received until a client calls subscribeReceive;
// events wait for a subscriber and go to it as the subscription's
// notifications ({"subscription": N, "result": {"envelope", "account"}}), so
// nothing is lost across reconnects. In the default mode (on-start) every
// connected client gets each event at once ({"envelope", "account"}), and an
// event that arrives while no client is connected is lost, as signal-cli
// loses the messages it takes off the server before anyone listens.
//
// Control methods on the socket (for tests driving a daemon in another
// process): fakePush {envelope | raw, files}, fakeDrop, fakeCalls {method},
// fakeState, fakeMute {on} (a hung daemon: nothing else is answered, and no
// event is written), fakeExit {code}.
//
// Like signal-cli: sendReaction takes the emoji as "emoji" and refuses
// "reaction"; one without "targetAuthor" fails with -32603 (signal-cli's
// NullPointerException); a request for another account than the daemon's
// fails with -32602 "Specified account does not exist"; an attachment is a
// data URI "data:<mime>[;filename=<name>];base64,<data>" and an empty one is
// refused.
//
// The /fake/... endpoints let a test drive a daemon running in another
// process (testing/fake_signal_cli): POST /fake/push {"envelope": ...,
// "files": {id: base64}} writes the files into the attachment directory and
// queues the envelope; POST /fake/drop ends the open streams; GET
// /fake/calls lists the recorded calls; POST /fake/exit?code=N calls the
// exit hook.
//
// Thread safety: all methods may be called from any thread; connections are
// served on threads of the embedded HttpServer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "testing/fake_telegram/http_server.h"

namespace fake_signal {

struct RPCCall {
  std::string method;
  base::Json params;
  // For "send": the decoded bytes of each "data:" URI attachment (kept for
  // attachments up to 1 MiB; larger ones keep only their size), their sizes
  // and MIME types. Long URIs in params are shortened to 64 bytes.
  std::vector<std::string> attachment_data;
  std::vector<size_t> attachment_sizes;
  std::vector<std::string> attachment_mime;
  std::vector<std::string> attachment_names;
};

class FakeSignalDaemon {
 public:
  struct Options {
    std::string account;          // requests must name it (any when empty)
    std::string attachments_dir;  // where /fake/push writes files
    std::function<void(int code)> on_exit;
    // "manual" or "on-start"; only the socket server looks at it.
    std::string receive_mode = "on-start";
  };
  explicit FakeSignalDaemon(Options opts);
  ~FakeSignalDaemon();

  base::Error Start(int port = 0);
  // Serves JSON-RPC on a unix socket at path (which must not exist).
  base::Error ServeSocket(const std::string& path);
  void Stop();
  std::string base_url() const { return server_.base_url(); }
  int port() const { return server_.port(); }

  // Queues a "receive" notification with this envelope.
  void PushEnvelope(const base::Json& envelope);
  // Messages the daemon takes off the server when it starts, before any
  // client can listen: kept for a subscriber in manual mode, lost otherwise.
  void ReceiveAtStart(const std::vector<base::Json>& envelopes);
  // Queues raw bytes for the event stream (a whole event, with its blank line).
  void PushRaw(std::string bytes);
  // Ends every open event stream and socket connection (after the events
  // already written).
  void DropStreams();
  // Events lost because no client listened (default receive mode).
  int Lost() const;
  // subscribeReceive calls answered so far.
  int Subscriptions() const;
  // Answers the event stream with this status instead of 200 (0: 200).
  void SetEventsStatus(int status);
  // Answers the next call of method with a JSON-RPC error.
  void FailNext(const std::string& method, int code, const std::string& message);

  int StreamsOpened() const;
  // Event-stream requests so far, refused ones included.
  bool WaitForEventRequests(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForStreams(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every queued event has been written to a stream.
  bool WaitForDrained(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<RPCCall> Calls(const std::string& method = "") const;
  bool WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void Handle(const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w);
  void HandleRPC(const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w);
  void HandleEvents(fake_telegram::ResponseWriter& w);
  void HandleControl(const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w);
  struct Conn;
  void AcceptLoop();
  void ServeConn(std::shared_ptr<Conn> c);
  base::Json AnswerLine(const std::shared_ptr<Conn>& c, const std::string& line, bool* reply);
  base::Json Control(const std::string& method, const base::Json& params, base::Json* error);
  // Hands queued events to socket clients (mu_ held).
  void DeliverLocked();
  base::Json EventJson(const base::Json& envelope) const;
  base::Json Answer(const std::string& method, const base::Json& params, RPCCall* call, base::Json* error);

  Options opts_;
  fake_telegram::HttpServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Event {
    bool raw = false;
    std::string text;  // raw bytes of the event stream
    base::Json envelope;
  };
  std::deque<Event> queue_;
  std::string socket_path_;
  int listen_fd_ = -1;
  std::unique_ptr<base::WakeFd> stop_wake_;
  std::thread accept_thread_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> conn_threads_;
  int lost_ = 0;
  int subscriptions_ = 0;
  int accepted_ = 0;
  int subscribe_requests_ = 0;  // answered or not
  bool muted_ = false;  // answers nothing but the fake* controls
  int drop_gen_ = 0;
  int events_status_ = 0;
  int streams_opened_ = 0;
  int event_requests_ = 0;
  int streams_open_ = 0;
  bool stopping_ = false;
  int64_t next_ts_ = 1700000000000;
  std::vector<RPCCall> calls_;
  std::map<std::string, std::pair<int, std::string>> fail_next_;
};

}  // namespace fake_signal
