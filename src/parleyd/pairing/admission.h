// Who a chat channel lets through to the agent. Every channel describes a
// sender in the same few facts (its allowlists, whether the sender is the
// bound account's owner, approved by pairing, in a one-to-one chat, and the
// channel's allowAll switch); Decide turns them into one of three answers.
// Nobody is admitted by default: only a list that names the sender (or the
// place), an approval, the owner or an explicit allowAll let a message
// through. A stranger in a one-to-one chat is offered pairing; in groups,
// channels and button presses the stranger is refused silently, so codes are
// never posted where others read.
//
// Thread safety: pure functions over values.
#pragma once

namespace parleyd::pairing {

struct Facts {
  bool owner = false;       // the channel's own account (bound owner)
  bool approved = false;    // approved by `parleyd pairing approve`
  bool allow_all = false;   // the channel's explicit allowAll
  bool direct = false;      // a message in a one-to-one chat (not a group, not a button press)
  // The user allowlist: a non-empty list restricts (users_restricted), and
  // user_listed says the sender is on it.
  bool users_restricted = false;
  bool user_listed = false;
  // A list of places (Slack channels, Discord guilds): a non-empty list
  // restricts where the bot listens, and members of a listed place who
  // address the bot are admitted.
  bool places_restricted = false;
  bool place_listed = false;
};

enum class Verdict {
  kAdmit,   // hand the message to the agent
  kRefuse,  // drop it silently
  kPair,    // drop it; offer the sender a pairing code
};

Verdict Decide(const Facts& f);

// "admit", "refuse" or "pair" (for tests and logs).
const char* VerdictName(Verdict v);

}  // namespace parleyd::pairing
