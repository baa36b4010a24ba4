// NewClient picks the agent client by protocol: "rpc" (or empty), the
// gateway's own JSON-lines RPC (hostclient/local), or "acp", the Agent Client
// Protocol (hostclient/acp). The pool, the router and the bridge only ever see
// the HostClient it returns.
//
// Thread safety: pure; the clients it makes are safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "parleyd/hostclient/acp/acp.h"
#include "parleyd/hostclient/hostclient.h"
#include "parleyd/hostclient/local/local.h"

namespace parleyd::hostclient {

inline constexpr const char* kProtocolRPC = "rpc";
inline constexpr const char* kProtocolACP = "acp";

// True for "", "rpc" and "acp".
bool ValidProtocol(const std::string& protocol);

struct ClientChoice {
  std::string Protocol;  // "rpc" when empty
  local::Options RPC;    // used for "rpc"
  acp::Options ACP;      // used for "acp"
};

// Error for an unknown protocol: `unknown coding-agent protocol "x" (want rpc or acp)`.
base::Result<std::shared_ptr<HostClient>> NewClient(ClientChoice choice);

}  // namespace parleyd::hostclient
