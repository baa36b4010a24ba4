// The macOS keychain: generic passwords read through /usr/bin/security (see
// security_tool.h, where the running and the reading are).
#include "parleyd/keychain/keychain.h"
#include "parleyd/keychain/security_tool.h"

namespace parleyd::keychain {

std::shared_ptr<Keychain> System() { return std::make_shared<SecurityToolKeychain>(); }

}  // namespace parleyd::keychain
