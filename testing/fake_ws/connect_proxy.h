// A local HTTP proxy that only speaks CONNECT, for tests of clients that
// tunnel through one: it records each CONNECT target and Proxy-Authorization
// header, then either refuses with a status or connects to the target and
// relays bytes both ways.
//
// Thread safety: Start and Stop from the owning thread; the other methods
// from any thread. Stop ends every tunnel and joins every thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace fake_ws {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  base::Error Start();
  void Stop();

  uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Later CONNECTs are answered with this status (0: tunnel again).
  void Refuse(int status);

  struct Seen {
    std::string target;
    std::string authorization;
  };
  std::vector<Seen> seen() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake_ws
