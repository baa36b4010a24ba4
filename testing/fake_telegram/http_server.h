// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for tests of
// HTTP clients. Each connection is served on its own thread (keep-alive
// supported); a handler answers each request with a whole body or a chunked
// stream. Handlers that wait (long polls, hanging answers) must wait on
// something that Stop wakes: WaitStopFor, or their own condition signalled
// before Stop.
//
// Thread safety: Start and Stop from the owning thread; the handler runs on
// connection threads concurrently; port/base_url/stopping/WaitStopFor from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace fake_telegram {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  HttpHeaders headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

// Decodes %XX escapes (and '+' as a space when plus_is_space, as in form
// bodies); a '%' not followed by two hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view s, bool plus_is_space = false);

// One multipart/form-data part as parsed by ParseMultipart.
struct MultipartPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};
// Parses a multipart/form-data body given the request's Content-Type; an
// error when the boundary is missing or the body is malformed.
base::Error ParseMultipart(std::string_view content_type, std::string_view body, std::vector<MultipartPart>* out);

class ResponseWriter {
 public:
  explicit ResponseWriter(int fd) : fd_(fd) {}
  // A whole response with Content-Length.
  void Reply(int status, std::string_view content_type, std::string_view body, const HttpHeaders& extra = {});
  // A chunked response: BeginChunked once, WriteChunk any number of times
  // (false once the peer is gone), then EndChunked.
  bool BeginChunked(int status, std::string_view content_type);
  bool WriteChunk(std::string_view data);
  void EndChunked();
  // Drops the connection without answering.
  void Abort() { abort_ = true; }
  bool replied() const { return replied_; }
  bool aborted() const { return abort_; }

 private:
  bool Send(std::string_view data);
  int fd_;
  bool replied_ = false;
  bool abort_ = false;
  bool broken_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, ResponseWriter&)>;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler) : handler_(std::move(handler)) {}
  ~HttpServer() { Stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1:port (0: an ephemeral port).
  base::Error Start(int port = 0);
  // Stops accepting, wakes waiting handlers, closes connections and joins
  // every thread. Idempotent.
  void Stop();

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool stopping() const { return stopping_.load(); }
  // Waits for d or until Stop; true when stopping.
  bool WaitStopFor(std::chrono::milliseconds d);
  // Number of connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  HttpHandler handler_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
};

}  // namespace fake_telegram
