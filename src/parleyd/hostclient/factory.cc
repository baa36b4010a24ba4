#include "parleyd/hostclient/factory.h"

#include "base/text.h"

namespace parleyd::hostclient {

bool ValidProtocol(const std::string& protocol) {
  return protocol.empty() || protocol == kProtocolRPC || protocol == kProtocolACP;
}

base::Result<std::shared_ptr<HostClient>> NewClient(ClientChoice choice) {
  if (choice.Protocol.empty() || choice.Protocol == kProtocolRPC) {
    return std::shared_ptr<HostClient>(local::New(std::move(choice.RPC)));
  }
  if (choice.Protocol == kProtocolACP) return std::shared_ptr<HostClient>(acp::New(std::move(choice.ACP)));
  return base::Error::New("unknown coding-agent protocol " + base::Quote(choice.Protocol) + " (want rpc or acp)");
}

}  // namespace parleyd::hostclient
