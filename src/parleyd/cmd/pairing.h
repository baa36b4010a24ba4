// `parleyd pairing`: the owner's side of pairing. `list` shows the pending
// requests and the approved senders (code, channel, user, age), `approve
// CODE` approves the sender of a pending request, `revoke CHANNEL USER`
// removes an approval. The store is pairing.json next to the state file
// (-store PATH chooses another); a running gateway sees every change at its
// next message.
//
// Thread safety: runs on the main thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace parleyd::cmd {

inline constexpr const char* kPairingUsage =
    "usage: parleyd pairing [-store PATH] list | approve CODE | revoke CHANNEL USER\n";

int Pairing(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace parleyd::cmd
