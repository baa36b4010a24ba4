#include "testing/fake_telegram/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"

namespace fake_telegram {

namespace {

constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kMaxBody = 256u << 20;

bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// Reads from fd into buf until `need` is satisfied; false on EOF or error.
bool ReadMore(int fd, std::string& buf) {
  char tmp[65536];
  for (;;) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Value of a parameter (name="value" or name=value) in a header value.
std::string HeaderParam(std::string_view value, std::string_view param) {
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = value.find(';', pos);
    std::string_view item = Trim(value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && IEq(Trim(item.substr(0, eq)), param)) {
      std::string_view v = Trim(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return "";
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEq(k, name)) return v;
  }
  return "";
}

base::Error ParseMultipart(std::string_view content_type, std::string_view body, std::vector<MultipartPart>* out) {
  if (content_type.substr(0, 19) != "multipart/form-data") return base::Error::New("not multipart/form-data");
  std::string boundary = HeaderParam(content_type, "boundary");
  if (boundary.empty()) return base::Error::New("multipart boundary missing");
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return base::Error::New("multipart: no first boundary");
  pos += delim.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return base::Error();  // closing boundary
    if (body.substr(pos, 2) != "\r\n") return base::Error::New("multipart: bad boundary line");
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return base::Error::New("multipart: unterminated part headers");
    MultipartPart part;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t lp = 0;
    while (lp <= head.size()) {
      size_t le = head.find("\r\n", lp);
      std::string_view line = head.substr(lp, le == std::string_view::npos ? std::string_view::npos : le - lp);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view k = Trim(line.substr(0, colon)), v = Trim(line.substr(colon + 1));
        if (IEq(k, "Content-Disposition")) {
          part.name = HeaderParam(v, "name");
          part.filename = HeaderParam(v, "filename");
        } else if (IEq(k, "Content-Type")) {
          part.content_type = std::string(v);
        }
      }
      if (le == std::string_view::npos) break;
      lp = le + 2;
    }
    size_t data_start = head_end + 4;
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return base::Error::New("multipart: unterminated part");
    part.data = std::string(body.substr(data_start, next - data_start));
    out->push_back(std::move(part));
    pos = next + 2 + delim.size();
  }
}

bool ResponseWriter::Send(std::string_view data) {
  if (broken_) return false;
  while (!data.empty()) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ResponseWriter::Reply(int status, std::string_view content_type, std::string_view body,
                           const HttpHeaders& extra) {
  replied_ = true;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  head.append(body);
  Send(head);
}

bool ResponseWriter::BeginChunked(int status, std::string_view content_type) {
  replied_ = true;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  return Send(head);
}

bool ResponseWriter::WriteChunk(std::string_view data) {
  if (data.empty()) return !broken_;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return Send(size) && Send(data) && Send("\r\n");
}

void ResponseWriter::EndChunked() { Send("0\r\n\r\n"); }

base::Error HttpServer::Start(int port) {
  listen_fd_ = base::SocketCloexec(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return base::Error::New(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(listen_fd_, 64) < 0) {
    return base::Error::New(std::string("bind/listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (base::PipeCloexec(wake_pipe_) < 0) return base::Error::New(std::string("pipe: ") + std::strerror(errno));
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return base::Error();
}

void HttpServer::Stop() {
  if (stopping_.exchange(true)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (wake_pipe_[1] >= 0) {
    char c = 1;
    (void)!write(wake_pipe_[1], &c, 1);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_pipe_[0] >= 0) close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) close(wake_pipe_[1]);
  listen_fd_ = wake_pipe_[0] = wake_pipe_[1] = -1;
}

bool HttpServer::WaitStopFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void HttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_.load() || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = base::AcceptCloexec(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    connections_++;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_.load()) {
      close(fd);
      return;
    }
    open_fds_.insert(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpServer::Serve(int fd) {
  std::string buf;
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeader || !ReadMore(fd, buf)) goto done;
    }
    {
      HttpRequest req;
      std::string_view head(buf.data(), head_end);
      size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      size_t sp1 = request_line.find(' ');
      size_t sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) goto done;
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          req.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
        }
        if (e == std::string_view::npos) break;
        pos = e + 2;
      }
      buf.erase(0, head_end + 4);
      if (IEq(req.Header("Expect"), "100-continue")) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
      }
      if (IEq(req.Header("Transfer-Encoding"), "chunked")) {
        for (;;) {
          size_t le;
          while ((le = buf.find("\r\n")) == std::string::npos) {
            if (!ReadMore(fd, buf)) goto done;
          }
          size_t n = std::strtoul(buf.substr(0, le).c_str(), nullptr, 16);
          while (buf.size() < le + 2 + n + 2) {
            if (req.body.size() + n > kMaxBody || !ReadMore(fd, buf)) goto done;
          }
          req.body.append(buf, le + 2, n);
          buf.erase(0, le + 2 + n + 2);
          if (n == 0) break;
        }
      } else {
        size_t len = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
        if (len > kMaxBody) goto done;
        while (buf.size() < len) {
          if (!ReadMore(fd, buf)) goto done;
        }
        req.body = buf.substr(0, len);
        buf.erase(0, len);
      }
      ResponseWriter w(fd);
      handler_(req, w);
      if (w.aborted() || stopping_.load()) goto done;
      if (!w.replied()) w.Reply(500, "text/plain", "no answer");
      if (IEq(req.Header("Connection"), "close")) goto done;
    }
  }
done:
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(fd);
  close(fd);
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace fake_telegram
