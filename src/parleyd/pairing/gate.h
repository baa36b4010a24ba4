// Gate is the sender check every chat channel (except the mock) runs before a
// message reaches the agent: the channel states the facts it knows (lists,
// owner, allowAll, one-to-one or not), the gate adds the pairing approval
// from the store and decides (admission.h). A stranger in a one-to-one chat
// is not delivered and not kept; the first such message gets one reply with
// a fresh pairing code (kReplyFormat), and the gateway logs warn "pairing
// requested" with "channel", "userId", "chatId" and "code". While that
// request is pending the sender gets no further reply; with three requests
// pending on the channel nobody new gets one (one warn "pairing request limit
// reached" per sender).
//
// A gate without a store (none configured) never pairs: strangers are
// refused silently.
//
// Thread safety: Admit may be called from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "parleyd/logx/logx.h"
#include "parleyd/pairing/admission.h"
#include "parleyd/pairing/store.h"

namespace parleyd::pairing {

// The reply to a stranger: "你还没有获得授权。配对码：CODE\n请让这台电脑的主人运行：
// parleyd pairing approve CODE".
std::string ReplyText(const std::string& code);

struct Sender {
  std::string channel;  // "telegram", "slack", ...
  std::string user_id;
  std::string chat_id;
};

class Gate {
 public:
  Gate(std::shared_ptr<Store> store, std::shared_ptr<logx::Logger> log);

  // Sends the pairing reply into the sender's chat; its error is logged.
  using ReplyFn = std::function<base::Error(const std::string& text)>;

  // True when the message may go on to the agent. `facts.approved` is filled
  // in from the store.
  bool Admit(const Sender& who, Facts facts, const ReplyFn& reply);

  const std::shared_ptr<Store>& store() const { return store_; }

 private:
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<logx::Logger> log_;
  std::mutex mu_;
  std::set<std::string> limit_logged_;  // channel + "\n" + user, bounded
};

// Admit on a gate that may be null: without one, only the facts themselves
// admit (no approvals, no pairing).
bool Admit(const std::shared_ptr<Gate>& gate, const Sender& who, const Facts& facts, const Gate::ReplyFn& reply);

}  // namespace parleyd::pairing
