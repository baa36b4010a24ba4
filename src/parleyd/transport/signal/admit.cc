#include "parleyd/transport/signal/admit.h"

namespace parleyd::signalcli {

bool AdmitSender(const std::string& sender, const std::string& account, const std::set<std::string>& allowed) {
  if (sender.empty()) return false;
  if (sender == account) return true;
  return allowed.empty() || allowed.count(sender) > 0;
}

}  // namespace parleyd::signalcli
