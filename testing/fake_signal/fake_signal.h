// A fake signal-cli HTTP daemon for tests: POST /api/v1/rpc answers the
// JSON-RPC methods the gateway uses (send, sendTyping, sendReaction, version)
// with signal-cli's result shapes and records every call; GET /api/v1/events
// is a Server-Sent Events stream of "receive" notifications queued by the
// test. Each queued event is written to exactly one stream; events queued
// while no stream is open wait for the next one, so a test can drop the
// stream and check that the client reconnects without losing or doubling a
// message.
//
// Like signal-cli, sendReaction takes the emoji as "emoji" and refuses a
// request that names it "reaction".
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
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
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
};

class FakeSignalDaemon {
 public:
  struct Options {
    std::string account;          // requests must name it (any when empty)
    std::string attachments_dir;  // where /fake/push writes files
    std::function<void(int code)> on_exit;
  };
  explicit FakeSignalDaemon(Options opts);
  ~FakeSignalDaemon();

  base::Error Start(int port = 0);
  void Stop();
  std::string base_url() const { return server_.base_url(); }
  int port() const { return server_.port(); }

  // Queues a "receive" notification with this envelope.
  void PushEnvelope(const base::Json& envelope);
  // Queues raw bytes for the event stream (a whole event, with its blank line).
  void PushRaw(std::string bytes);
  // Ends every open event stream (after the events already written).
  void DropStreams();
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
  base::Json Answer(const std::string& method, const base::Json& params, RPCCall* call, base::Json* error);

  Options opts_;
  fake_telegram::HttpServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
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
