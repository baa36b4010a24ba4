#include "testing/fake_ws/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/text.h"

namespace fake_ws {

struct ConnectProxy::Impl {
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written once by Stop; every poll watches wake[0]
  uint16_t port = 0;
  std::thread accept_thread;
  mutable std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<Seen> seen;
  int refuse = 0;

  // Waits until fd is readable; false once Stop was called.
  bool WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN)) return false;
      return true;
    }
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static int Dial(const std::string& target) {
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), target.substr(colon + 1).c_str(), &hints, &res) != 0) return -1;
    int fd = base::SocketCloexec(res->ai_family, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
    ::freeaddrinfo(res);
    return fd;
  }

  void Serve(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      if (!WaitReadable(client)) return;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 != head.size()) return;  // no early bytes expected
    Seen s;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    if (first.rfind("CONNECT ", 0) != 0) {
      SendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    s.target = first.substr(8, first.find(' ', 8) - 8);
    for (size_t pos = line_end + 2; pos < end;) {
      size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon != std::string::npos && base::EqualFoldASCII(line.substr(0, colon), "Proxy-Authorization")) {
        s.authorization = std::string(base::TrimSpace(line.substr(colon + 1)));
      }
    }
    int refuse_status;
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(s);
      refuse_status = refuse;
    }
    if (refuse_status) {
      SendAll(client, "HTTP/1.1 " + std::to_string(refuse_status) + " Refused\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    int upstream = Dial(s.target);
    if (upstream < 0) {
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) Relay(client, upstream);
    ::close(upstream);
  }

  void Relay(int a, int b) {
    char buf[65536];
    for (;;) {
      pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int n = ::poll(p, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[2].revents & POLLIN)) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (got <= 0 || !SendAll(i == 0 ? b : a, std::string_view(buf, static_cast<size_t>(got)))) return;
      }
    }
  }

  void AcceptLoop() {
    while (WaitReadable(listen_fd)) {
      int c = base::AcceptCloexec(listen_fd, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mu);
      threads.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}

ConnectProxy::~ConnectProxy() {
  Stop();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  for (int fd : impl_->wake) {
    if (fd >= 0) ::close(fd);
  }
}

base::Error ConnectProxy::Start() {
  Impl& s = *impl_;
  if (base::PipeCloexec(s.wake) != 0) return base::Error::New("connect proxy: pipe failed");
  s.listen_fd = base::SocketCloexec(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.listen_fd, 16) != 0 || ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::Error::New("connect proxy: listen failed");
  }
  s.port = ntohs(a.sin_port);
  s.accept_thread = std::thread([&s] { s.AcceptLoop(); });
  return base::Error();
}

void ConnectProxy::Stop() {
  Impl& s = *impl_;
  if (!s.accept_thread.joinable()) return;
  [[maybe_unused]] ssize_t n = ::write(s.wake[1], "x", 1);
  s.accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    threads.swap(s.threads);
  }
  for (auto& t : threads) t.join();
}

uint16_t ConnectProxy::port() const { return impl_->port; }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void ConnectProxy::Refuse(int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->refuse = status;
}

std::vector<ConnectProxy::Seen> ConnectProxy::seen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen;
}

}  // namespace fake_ws
