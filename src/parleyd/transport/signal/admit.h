// Who may talk to the gateway over Signal. The gateway is a linked device of
// the owner's own account, so the account's own number is always admitted:
// that is the owner, writing in Note to Self. Every other sender needs the
// allowlist (an empty allowlist admits everybody).
//
// Thread safety: a pure function.
#pragma once

#include <set>
#include <string>

namespace parleyd::signalcli {

bool AdmitSender(const std::string& sender, const std::string& account, const std::set<std::string>& allowed);

}  // namespace parleyd::signalcli
