// WebSocket messages per second through the client on loopback, against an
// echo peer, as a ratio to a plain TCP echo of the same sizes measured in the
// same iterations (both echo servers are thread-per-connection and blocking).
//
//   ws_frames_per_s   messages echoed per second through the WebSocket client
//   tcp_frames_per_s  records of the same size echoed per second over TCP
//   ratio_vs_tcp      ws_frames_per_s / tcp_frames_per_s
//
// Arguments: message size in bytes; 0 = one round trip at a time, 1 = a
// writer thread and the reader run concurrently (pipelined).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "parleyd/ws/ws.h"
#include "testing/fake_ws/fake_ws.h"

namespace {

using parleyd::ws::Conn;
using parleyd::ws::MessageType;

constexpr int kBatch = 256;

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A blocking TCP echo server with one connection.
class TcpEcho {
 public:
  TcpEcho() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    NoDelay(client_);
    int peer = ::accept(listen_, nullptr, nullptr);
    NoDelay(peer);
    thread_ = std::thread([peer] {
      std::string buf(65536, '\0');
      for (;;) {
        ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
        if (n <= 0 || !SendAll(peer, buf.data(), static_cast<size_t>(n))) break;
      }
      ::close(peer);
    });
  }
  ~TcpEcho() {
    ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(client_);
    ::close(listen_);
  }
  int fd() const { return client_; }

 private:
  int listen_ = -1;
  int client_ = -1;
  std::thread thread_;
};

bool TcpBatch(int fd, size_t size, bool pipelined) {
  std::string out(size, 'x'), in(size, '\0');
  if (!pipelined) {
    for (int i = 0; i < kBatch; ++i) {
      if (!SendAll(fd, out.data(), size) || !RecvAll(fd, in.data(), size)) return false;
    }
    return true;
  }
  bool ok = true;
  std::thread writer([&] {
    for (int i = 0; i < kBatch; ++i) {
      if (!SendAll(fd, out.data(), size)) return;
    }
  });
  for (int i = 0; i < kBatch && ok; ++i) ok = RecvAll(fd, in.data(), size);
  writer.join();
  return ok;
}

bool WsBatch(Conn& conn, size_t size, bool pipelined) {
  auto ctx = base::Background();
  const std::string out(size, 'x');
  if (!pipelined) {
    for (int i = 0; i < kBatch; ++i) {
      if (conn.Write(ctx, MessageType::kBinary, out)) return false;
      auto m = conn.Read(ctx);
      if (!m.ok() || m->data.size() != size) return false;
    }
    return true;
  }
  std::thread writer([&] {
    for (int i = 0; i < kBatch; ++i) {
      if (conn.Write(ctx, MessageType::kBinary, out)) return;
    }
  });
  bool ok = true;
  for (int i = 0; i < kBatch && ok; ++i) {
    auto m = conn.Read(ctx);
    ok = m.ok() && m->data.size() == size;
  }
  writer.join();
  return ok;
}

void BM_EchoVsTcp(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool pipelined = state.range(1) != 0;
  fake_ws::Server server(fake_ws::EchoBehaviour());
  if (server.Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  parleyd::ws::Options o;
  o.proxy = "";
  auto conn = parleyd::ws::Connect(base::Background(), server.url(), o);
  if (!conn.ok()) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  TcpEcho tcp;
  using Clock = std::chrono::steady_clock;
  Clock::duration ws_time{}, tcp_time{};
  int64_t frames = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!WsBatch(**conn, size, pipelined)) {
      state.SkipWithError("websocket echo failed");
      break;
    }
    auto t1 = Clock::now();
    if (!TcpBatch(tcp.fd(), size, pipelined)) {
      state.SkipWithError("tcp echo failed");
      break;
    }
    auto t2 = Clock::now();
    ws_time += t1 - t0;
    tcp_time += t2 - t1;
    frames += kBatch;
  }
  (void)(*conn)->Close();
  if (frames == 0) return;
  double ws_rate = frames / std::chrono::duration<double>(ws_time).count();
  double tcp_rate = frames / std::chrono::duration<double>(tcp_time).count();
  state.counters["ws_frames_per_s"] = ws_rate;
  state.counters["tcp_frames_per_s"] = tcp_rate;
  state.counters["ratio_vs_tcp"] = ws_rate / tcp_rate;
}

BENCHMARK(BM_EchoVsTcp)
    ->ArgNames({"bytes", "pipelined"})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Args({65536, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
