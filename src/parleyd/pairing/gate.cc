#include "parleyd/pairing/gate.h"

namespace parleyd::pairing {

std::string ReplyText(const std::string& code) {
  return "你还没有获得授权。配对码：" + code + "\n请让这台电脑的主人运行：parleyd pairing approve " + code;
}

Gate::Gate(std::shared_ptr<Store> store, std::shared_ptr<logx::Logger> log)
    : store_(std::move(store)), log_(logx::OrNop(std::move(log))) {}

bool Gate::Admit(const Sender& who, Facts facts, const ReplyFn& reply) {
  Verdict v = Decide(facts);
  if (v == Verdict::kAdmit) return true;
  if (!store_) return false;
  facts.approved = store_->IsApproved(who.channel, who.user_id);
  v = Decide(facts);
  if (v == Verdict::kAdmit) return true;
  if (v == Verdict::kRefuse) return false;

  std::string code;
  auto outcome = store_->Request(who.channel, who.user_id, who.chat_id, &code);
  if (!outcome.ok()) {
    log_->Error("pairing request not recorded", {{"channel", who.channel}, {"userId", who.user_id},
                                                  {"err", outcome.error().message()}});
    return false;
  }
  const std::string key = who.channel + "\n" + who.user_id;
  switch (*outcome) {
    case Store::Outcome::kPending:
      return false;
    case Store::Outcome::kLimit: {
      bool first;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (limit_logged_.size() >= 1024) limit_logged_.clear();
        first = limit_logged_.insert(key).second;
      }
      if (first) {
        log_->Warn("pairing request limit reached",
                   {{"channel", who.channel}, {"userId", who.user_id}, {"limit", kMaxPendingPerChannel}});
      }
      return false;
    }
    case Store::Outcome::kCreated:
      break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    limit_logged_.erase(key);
  }
  log_->Warn("pairing requested",
             {{"channel", who.channel}, {"userId", who.user_id}, {"chatId", who.chat_id}, {"code", code}});
  if (reply) {
    if (base::Error e = reply(ReplyText(code))) {
      log_->Warn("pairing reply failed", {{"channel", who.channel}, {"userId", who.user_id}, {"err", e.message()}});
    }
  }
  return false;
}

bool Admit(const std::shared_ptr<Gate>& gate, const Sender& who, const Facts& facts, const Gate::ReplyFn& reply) {
  if (gate) return gate->Admit(who, facts, reply);
  return Decide(facts) == Verdict::kAdmit;
}

}  // namespace parleyd::pairing
