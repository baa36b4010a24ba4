// HTTP client over libcurl used by every chat platform client: one call per
// request with a per-call deadline, prompt cancellation through the context
// (a cancelled long poll ends within milliseconds), JSON or multipart bodies,
// a cap on the response body, and an optional streaming body callback for
// long-lived responses such as Server-Sent Events.
//
// Error texts name the method and the host ("http POST api.example.org:
// ...") but never the request URL, its path or query, so secrets carried in
// URLs (bot tokens) never reach logs. A deadline error has DeadlineExceeded()
// in its chain, a cancellation Canceled(), an exceeded body cap
// ErrBodyTooLarge(), a transfer without progress ErrStalled(); compare with
// Error::Is. Non-2xx statuses are not errors:
// the Response carries the status and the body.
//
// Thread safety: a Client is safe for concurrent use from any number of
// threads; each call runs its own transfer. Idle connections are kept in a
// small pool of transfer handles and reused by later calls. Request and
// Response are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace parleyd::httpx {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Value of the first header named `name` (ASCII case-insensitive), or "".
std::string FindHeader(const Headers& headers, std::string_view name);

// One part of a multipart/form-data body. A part with a non-empty filename is
// a file part; content_type is optional for both kinds. A part with a
// non-empty path sends that file's bytes, read from disk while the request is
// sent (data is then ignored); a file that cannot be read fails the call.
struct FormPart {
  std::string name;
  std::string data;
  std::string filename;
  std::string content_type;
  std::string path;
};

// A multipart/form-data body; parts are sent in order with a random boundary.
struct Multipart {
  std::vector<FormPart> parts;
  void AddField(std::string name, std::string value) { parts.push_back({std::move(name), std::move(value), "", "", ""}); }
  void AddFile(std::string name, std::string filename, std::string data, std::string content_type = "") {
    parts.push_back({std::move(name), std::move(data), std::move(filename), std::move(content_type), ""});
  }
  // A file part streamed from the file at path.
  void AddFileFromPath(std::string name, std::string filename, std::string path, std::string content_type = "") {
    parts.push_back({std::move(name), "", std::move(filename), std::move(content_type), std::move(path)});
  }
};

// Status line and headers of a response, handed to a streaming request before
// its first body chunk (or at the end when the body is empty).
struct ResponseHead {
  int status = 0;
  Headers headers;
};

struct Request {
  std::string method = "GET";
  // Absolute http(s) URL, or a path starting with "/" that is appended to the
  // client's base URL.
  std::string url;
  Headers headers;
  // Sent as is when non-empty (set Content-Type in headers).
  std::string body;
  // When set, sent as multipart/form-data instead of body.
  std::optional<Multipart> multipart;
  // Overall limit of this call; zero takes the client's default, a negative
  // value means none (only the context's and the stall limit). The
  // context's deadline applies as well; the earlier one wins.
  std::chrono::milliseconds timeout{0};
  // Progress limit: the call fails with ErrStalled() when no byte has moved
  // in either direction for this long (large uploads and downloads are
  // bounded by progress rather than by total time). Zero: none.
  std::chrono::milliseconds stall_timeout{0};
  // Largest accepted body in bytes; zero takes the client's default, a
  // negative value means no cap. Not applied to streamed bodies.
  int64_t max_body = 0;
  // Streaming: when on_body is set the body is not collected in the Response;
  // each chunk is passed as it arrives. Returning false stops the transfer
  // and the call fails with ErrAborted().
  std::function<void(const ResponseHead&)> on_head;
  std::function<bool(std::string_view chunk)> on_body;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final response (after any 1xx)
  std::string body;
  std::string Header(std::string_view name) const { return FindHeader(headers, name); }
};

struct ClientOptions {
  // Prefix for request paths that start with "/"; trailing "/" removed.
  std::string base_url;
  // Default overall limit per call; zero means none (only the context's).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{30000};
  // Default body cap (bytes); negative means no cap.
  int64_t max_body = 64ll << 20;
  std::string user_agent = "parleyd";
  bool follow_redirects = false;
  // Idle transfer handles (with their open connections) kept for reuse.
  int max_idle = 4;
};

// Sentinels found in the chain of failed calls.
const base::Error& ErrBodyTooLarge();  // "response body too large"
const base::Error& ErrAborted();       // "response stream aborted"
const base::Error& ErrStalled();       // "transfer stalled" (Request::stall_timeout)

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Response> Do(const base::Ctx& ctx, const Request& req) const;

  // Shorthands.
  base::Result<Response> Get(const base::Ctx& ctx, std::string url) const;
  base::Result<Response> PostJSON(const base::Ctx& ctx, std::string url, std::string json) const;

  const std::string& base_url() const { return opts_.base_url; }

 private:
  struct Pool;
  ClientOptions opts_;
  std::unique_ptr<Pool> pool_;
};

// Splits a byte stream into lines ended by "\n", "\r\n" or "\r" (the end of
// line is not part of the line). A line longer than max_line is an error.
// Feed returns the first error of the line callback or of the limit.
//
// Thread safety: not synchronised; one stream per object.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = 1 << 20) : max_line_(max_line) {}
  base::Error Feed(std::string_view chunk, const std::function<base::Error(std::string_view line)>& on_line);
  // Delivers a last unterminated line, if any.
  base::Error Finish(const std::function<base::Error(std::string_view line)>& on_line);

 private:
  size_t max_line_;
  std::string buf_;
  bool skip_lf_ = false;  // previous chunk ended in "\r"
};

// One Server-Sent Event.
struct SSEEvent {
  std::string event;  // "message" when the stream names none
  std::string data;   // data lines joined with "\n"
  std::string id;     // last event ID seen on the stream
  std::optional<int64_t> retry_ms;
};

// Parses a text/event-stream body fed chunk by chunk (for Request::on_body)
// and calls on_event for every complete event. Comment lines are skipped.
//
// Thread safety: not synchronised; one stream per object.
class SSEParser {
 public:
  using EventFn = std::function<base::Error(const SSEEvent&)>;
  explicit SSEParser(EventFn on_event, size_t max_line = 1 << 20) : lines_(max_line), on_event_(std::move(on_event)) {}
  base::Error Feed(std::string_view chunk);

 private:
  base::Error OnLine(std::string_view line);
  LineSplitter lines_;
  EventFn on_event_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<int64_t> retry_;
  bool first_line_ = true;
};

}  // namespace parleyd::httpx
