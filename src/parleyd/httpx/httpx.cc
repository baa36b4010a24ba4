#include "parleyd/httpx/httpx.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "base/text.h"

namespace parleyd::httpx {

namespace {

using base::Error;

// One curl_global_init for the process, before the first handle is made.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


bool IStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Host (and port) of a URL for error texts; never the path, query or
// credentials.
std::string HostLabel(const std::string& url) {
  std::string label;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) label = host;
    curl_free(host);
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) label += std::string(":") + port;
    curl_free(port);
  }
  curl_url_cleanup(u);
  return label.empty() ? "request" : label;
}

// Removes the URL and its path (everything after the host) from a text that
// libcurl produced.
std::string Scrub(std::string text, const std::string& url) {
  ReplaceAll(text, url, "<url>");
  size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    size_t path = url.find('/', scheme + 3);
    if (path != std::string::npos && url.size() - path > 1) ReplaceAll(text, url.substr(path), "<path>");
  }
  return text;
}

struct Transfer {
  CURL* easy = nullptr;
  const Request* req = nullptr;
  int64_t cap = -1;
  std::string body;
  Headers headers;
  bool head_sent = false;
  bool too_large = false;
  bool aborted = false;
  // Bytes moved so far (both directions) and when that last changed.
  curl_off_t moved = 0;
  base::Clock::time_point last_progress = base::Clock::now();

  ResponseHead Head() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return ResponseHead{static_cast<int>(code), headers};
  }
  void SendHead() {
    if (head_sent) return;
    head_sent = true;
    if (req->on_head) req->on_head(Head());
  }
};

size_t OnWrite(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  if (t->req->on_body) {
    t->SendHead();
    if (!t->req->on_body(std::string_view(ptr, n))) {
      t->aborted = true;
      return 0;
    }
    return n;
  }
  if (t->cap >= 0 && static_cast<int64_t>(t->body.size() + n) > t->cap) {
    t->too_large = true;
    return 0;
  }
  t->body.append(ptr, n);
  return n;
}

int OnProgress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userdata);
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->last_progress = base::Clock::now();
  }
  return 0;
}

size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  std::string_view line(ptr, n);
  if (IStartsWith(line, "HTTP/")) {
    t->headers.clear();  // a new response (after 1xx or a redirect)
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(TrimAscii(line.substr(0, colon))),
                            std::string(TrimAscii(line.substr(colon + 1))));
  }
  return n;
}

}  // namespace

const base::Error& ErrBodyTooLarge() {
  static const Error e = Error::New("response body too large");
  return e;
}

const base::Error& ErrAborted() {
  static const Error e = Error::New("response stream aborted");
  return e;
}

const base::Error& ErrStalled() {
  static const Error e = Error::New("transfer stalled");
  return e;
}

std::string FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// Idle multi handles (each with its connection cache) and the share handle
// for DNS and TLS sessions.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURLM*> idle;
  size_t max_idle = 4;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Pool*>(userptr)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userptr) { static_cast<Pool*>(userptr)->locks[data].unlock(); }

  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    curl_share_cleanup(share);
  }
  CURLM* Take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void Give(CURLM* m) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (idle.size() < max_idle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  GlobalInit();
  while (!opts_.base_url.empty() && opts_.base_url.back() == '/') opts_.base_url.pop_back();
  pool_ = std::make_unique<Pool>();
  pool_->max_idle = static_cast<size_t>(std::max(0, opts_.max_idle));
}

Client::~Client() = default;

base::Result<Response> Client::Get(const base::Ctx& ctx, std::string url) const {
  Request req;
  req.method = "GET";
  req.url = std::move(url);
  return Do(ctx, req);
}

base::Result<Response> Client::PostJSON(const base::Ctx& ctx, std::string url, std::string json) const {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(json);
  return Do(ctx, req);
}

base::Result<Response> Client::Do(const base::Ctx& ctx, const Request& req) const {
  const std::string url = (!req.url.empty() && req.url[0] == '/') ? opts_.base_url + req.url : req.url;
  const std::string prefix = "http " + req.method + " " + HostLabel(url);
  auto fail = [&](const std::string& reason) { return Error::New(prefix + ": " + reason); };
  auto ctx_fail = [&](const Error& sentinel) { return Error::WithCause(prefix + ": " + sentinel.message(), sentinel); };

  if (!IStartsWith(url, "http://") && !IStartsWith(url, "https://")) return fail("unsupported URL scheme");
  if (Error e = ctx->Err()) return ctx_fail(e.Is(base::DeadlineExceeded()) ? base::DeadlineExceeded() : base::Canceled());

  auto timeout = req.timeout.count() != 0 ? req.timeout : opts_.timeout;
  std::optional<base::Clock::time_point> deadline;
  if (timeout.count() > 0) deadline = base::Clock::now() + timeout;
  const auto stall = req.stall_timeout;

  Transfer t;
  t.req = &req;
  t.cap = req.max_body != 0 ? req.max_body : opts_.max_body;
  CURL* easy = curl_easy_init();
  if (!easy) return fail("cannot create transfer");
  t.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, opts_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, opts_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  if (stall.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }

  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  if (!req.multipart && req.body.empty() && FindHeader(req.headers, "Content-Type").empty()) {
    // An empty body is not a form: no default Content-Type for it.
    headers = curl_slist_append(headers, "Content-Type:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (req.multipart) {
    mime = curl_mime_init(easy);
    for (const FormPart& p : req.multipart->parts) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      if (!p.path.empty()) {
        if (curl_mime_filedata(part, p.path.c_str()) != CURLE_OK) {
          curl_mime_free(mime);
          curl_slist_free_all(headers);
          curl_easy_cleanup(easy);
          return fail("cannot read multipart file");
        }
        // filedata names the part after the file; an empty filename keeps that.
      } else {
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // A PUT, POST or PATCH without a body still states its length: libcurl
    // sends a bare custom method without Content-Length, and servers that
    // expect a body answer such a request with 411 Length Required.
    const bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (body_method || !req.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLM* multi = pool_->Take();
  curl_multi_add_handle(multi, easy);

  Error err;
  CURLcode result = CURLE_OK;
  bool done = false;
  {
    base::Subscription wake = ctx->OnCancel([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        err = fail(curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done || running == 0) break;
      if (Error e = ctx->Err()) {
        err = ctx_fail(e.Is(base::DeadlineExceeded()) ? base::DeadlineExceeded() : base::Canceled());
        break;
      }
      int wait_ms = 1000;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
        if (left <= 0) {
          err = ctx_fail(base::DeadlineExceeded());
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
      }
      if (stall.count() > 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.last_progress + stall - base::Clock::now()).count();
        if (left <= 0) {
          err = Error::WithCause(prefix + ": " + ErrStalled().message() + " (no data for " +
                                     base::FormatDuration(stall) + ")",
                                 ErrStalled());
          break;
        }
        // Woken in time to see the limit pass; progress callbacks come often.
        wait_ms = static_cast<int>(std::min<long long>(left + 1, wait_ms));
      }
      mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) {
        err = fail(curl_multi_strerror(mc));
        break;
      }
    }
  }  // the wake-up callback is gone before the multi handle is reused

  if (!err && done && result != CURLE_OK) {
    if (t.too_large) {
      err = Error::WithCause(prefix + ": response body exceeds " + std::to_string(t.cap) + "-byte cap",
                             ErrBodyTooLarge());
    } else if (t.aborted) {
      err = Error::WithCause(prefix + ": " + ErrAborted().message(), ErrAborted());
    } else {
      std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      err = fail(Scrub(reason, url));
    }
  } else if (!err && !done) {
    err = fail("transfer ended without a result");
  }

  Response resp;
  if (!err) {
    if (req.on_body) t.SendHead();
    ResponseHead head = t.Head();
    resp.status = head.status;
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
  }

  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  if (mime) curl_mime_free(mime);
  curl_slist_free_all(headers);
  pool_->Give(multi);
  if (err) return err;
  return resp;
}

// ---- LineSplitter -------------------------------------------------------------

base::Error LineSplitter::Feed(std::string_view chunk,
                               const std::function<base::Error(std::string_view line)>& on_line) {
  size_t i = 0;
  if (skip_lf_ && !chunk.empty()) {
    skip_lf_ = false;
    if (chunk[0] == '\n') i = 1;
  }
  while (i < chunk.size()) {
    size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      buf_.append(chunk.substr(i));
      if (buf_.size() > max_line_) return Error::New("line exceeds " + std::to_string(max_line_) + " bytes");
      return Error();
    }
    buf_.append(chunk.substr(i, end - i));
    if (buf_.size() > max_line_) return Error::New("line exceeds " + std::to_string(max_line_) + " bytes");
    std::string line = std::move(buf_);
    buf_.clear();
    if (chunk[end] == '\r') {
      if (end + 1 < chunk.size()) {
        if (chunk[end + 1] == '\n') end++;
      } else {
        skip_lf_ = true;
      }
    }
    i = end + 1;
    if (Error e = on_line(line)) return e;
  }
  return Error();
}

base::Error LineSplitter::Finish(const std::function<base::Error(std::string_view line)>& on_line) {
  if (buf_.empty()) return Error();
  std::string line = std::move(buf_);
  buf_.clear();
  return on_line(line);
}

// ---- SSEParser ----------------------------------------------------------------

base::Error SSEParser::Feed(std::string_view chunk) {
  return lines_.Feed(chunk, [this](std::string_view line) { return OnLine(line); });
}

base::Error SSEParser::OnLine(std::string_view line) {
  if (first_line_) {
    first_line_ = false;
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // byte-order mark
  }
  if (line.empty()) {
    // Dispatch.
    if (!has_data_) {
      event_.clear();
      return Error();
    }
    SSEEvent ev;
    ev.event = event_.empty() ? "message" : event_;
    ev.data = std::move(data_);
    ev.id = last_id_;
    ev.retry_ms = retry_;
    event_.clear();
    data_.clear();
    has_data_ = false;
    retry_.reset();
    return on_event_(ev);
  }
  if (line[0] == ':') return Error();  // comment
  std::string_view field = line, value;
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_ = std::string(value);
  } else if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        value.size() < 18) {
      retry_ = std::stoll(std::string(value));
    }
  }
  return Error();
}

}  // namespace parleyd::httpx
