#include "parleyd/cmd/pairing.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "parleyd/cmd/flags.h"
#include "parleyd/cmd/handlers.h"
#include "parleyd/config/config.h"
#include "parleyd/pairing/store.h"

namespace parleyd::cmd {

namespace {

std::string age(base::SysTime since, base::SysTime now) {
  auto d = std::chrono::duration_cast<std::chrono::seconds>(now - since);
  if (d.count() < 0) d = std::chrono::seconds(0);
  return base::FormatDuration(d);
}

std::string pad(const std::string& s, size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

}  // namespace

int Pairing(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  FlagSet flags("pairing");
  std::string store_path;
  flags.String("store", &store_path, "", "the pairing store (default: pairing.json next to the state file)");
  if (base::Error e = flags.Parse(args, err)) return kFlagErrorExit;
  const std::vector<std::string>& rest = flags.Rest();
  if (rest.empty()) {
    std::fputs(kPairingUsage, err);
    return 2;
  }
  if (store_path.empty()) {
    auto cfg_path = config::DefaultConfigPath();
    auto cfg = cfg_path.ok() ? config::LoadConfig(*cfg_path) : base::Result<config::Config>(cfg_path.error());
    if (!cfg.ok()) {
      std::fprintf(err, "parleyd pairing: %s\n", cfg.error().message().c_str());
      return 1;
    }
    store_path = pairing::PathNextTo(cfg->Paths.State);
  }
  pairing::Store store(store_path);
  const std::string& action = rest[0];

  if (action == "list" && rest.size() == 1) {
    auto snap = store.List();
    if (!snap.ok()) {
      std::fprintf(err, "parleyd pairing: %s\n", snap.error().message().c_str());
      return 1;
    }
    if (snap->pending.empty() && snap->approved.empty()) {
      std::fprintf(out, "no pending requests and no approved senders (%s)\n", store_path.c_str());
      return 0;
    }
    const base::SysTime now = std::chrono::system_clock::now();
    size_t chw = 8, uw = 8;
    for (const auto& p : snap->pending) chw = std::max(chw, p.channel.size()), uw = std::max(uw, p.user_id.size());
    for (const auto& a : snap->approved) chw = std::max(chw, a.channel.size()), uw = std::max(uw, a.user_id.size());
    std::string text = pad("STATE", 9) + pad("CODE", 9) + pad("CHANNEL", chw + 1) + pad("USER", uw + 1) + "AGE\n";
    for (const auto& p : snap->pending) {
      text += pad("pending", 9) + pad(p.code, 9) + pad(p.channel, chw + 1) + pad(p.user_id, uw + 1) +
              age(p.requested_at, now) + "\n";
    }
    for (const auto& a : snap->approved) {
      text += pad("approved", 9) + pad("-", 9) + pad(a.channel, chw + 1) + pad(a.user_id, uw + 1) +
              age(a.approved_at, now) + "\n";
    }
    std::fputs(text.c_str(), out);
    return 0;
  }
  if (action == "approve" && rest.size() == 2) {
    auto approved = store.Approve(rest[1]);
    if (!approved.ok()) {
      std::fprintf(err, "parleyd pairing approve: %s\n", approved.error().message().c_str());
      return 1;
    }
    std::fprintf(out, "approved %s %s\n", approved->channel.c_str(), approved->user_id.c_str());
    return 0;
  }
  if (action == "revoke" && rest.size() == 3) {
    if (base::Error e = store.Revoke(rest[1], rest[2])) {
      std::fprintf(err, "parleyd pairing revoke: %s\n", e.message().c_str());
      return 1;
    }
    std::fprintf(out, "revoked %s %s\n", rest[1].c_str(), rest[2].c_str());
    return 0;
  }
  std::fprintf(err, "parleyd pairing: unknown or incomplete action %s\n\n%s", base::Quote(action).c_str(),
               kPairingUsage);
  return 2;
}

int RunPairing(const Args& args) { return Pairing(args, stdout, stderr); }

}  // namespace parleyd::cmd
