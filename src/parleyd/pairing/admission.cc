#include "parleyd/pairing/admission.h"

namespace parleyd::pairing {

Verdict Decide(const Facts& f) {
  if (f.owner) return Verdict::kAdmit;
  // Explicit lists keep their meaning: outside a non-empty list is refused,
  // whatever else holds.
  if (f.places_restricted && !f.place_listed) return Verdict::kRefuse;
  if (f.users_restricted && !f.user_listed) return Verdict::kRefuse;
  if (f.user_listed || f.place_listed || f.approved || f.allow_all) return Verdict::kAdmit;
  return f.direct ? Verdict::kPair : Verdict::kRefuse;
}

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kAdmit: return "admit";
    case Verdict::kRefuse: return "refuse";
    case Verdict::kPair: return "pair";
  }
  return "refuse";
}

}  // namespace parleyd::pairing
