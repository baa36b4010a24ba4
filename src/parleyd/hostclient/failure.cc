#include <cstdio>

#include "parleyd/hostclient/hostclient.h"

namespace parleyd::hostclient {

namespace {

class hostFailureView : public TypedFailure {
 public:
  explicit hostFailureView(HostFailure f) : f_(std::move(f)) {}
  std::string ErrorText() const override { return f_.Message; }
  FailureCode Code() const override { return f_.Code; }
  FailurePhase Phase() const override { return f_.Phase; }
  FailureRecoverability Recoverability() const override { return f_.Recoverability; }

 private:
  HostFailure f_;
};

class sessionLockedView : public TypedFailure {
 public:
  explicit sessionLockedView(SessionLocked s) : s_(std::move(s)) {}
  std::string ErrorText() const override { return SessionLockedText(s_); }
  FailureCode Code() const override { return "session_locked"; }
  FailurePhase Phase() const override { return "startup"; }
  FailureRecoverability Recoverability() const override { return "user_action"; }

 private:
  SessionLocked s_;
};

}  // namespace

std::string SessionLockedText(const SessionLocked& s) {
  return "session file is in use (pid " + std::to_string(s.Holder.PID) + "@" + s.Holder.Hostname + " opened " +
         s.Holder.OpenedAt + ", lock=" + s.LockPath + ", session=" + s.SessionPath + ")";
}

base::Error MakeFailure(HostFailure f) {
  std::string message = f.Message;
  base::Error cause = f.Cause;
  return base::Error::WithPayload(std::move(message), std::move(f), cause);
}

base::Error MakeFailure(FailureCode code, FailurePhase phase, FailureRecoverability rec, std::string message,
                        base::Error cause) {
  HostFailure f;
  f.Code = std::move(code);
  f.Phase = std::move(phase);
  f.Recoverability = std::move(rec);
  f.Message = std::move(message);
  f.Cause = std::move(cause);
  return MakeFailure(std::move(f));
}

base::Error MakeSessionLocked(SessionLocked s) {
  std::string text = SessionLockedText(s);
  return base::Error::WithPayload(std::move(text), std::move(s));
}

std::unique_ptr<TypedFailure> FindTypedFailure(const base::Error& err) {
  // Walk the chain node by node; a node holds a payload of its own when the
  // lookup from it finds a different payload than the lookup from its cause.
  for (base::Error e = err; e; e = e.cause()) {
    base::Error next = e.cause();
    const HostFailure* h = e.As<HostFailure>();
    if (h != nullptr && h != next.As<HostFailure>()) return std::make_unique<hostFailureView>(*h);
    const SessionLocked* s = e.As<SessionLocked>();
    if (s != nullptr && s != next.As<SessionLocked>()) return std::make_unique<sessionLockedView>(*s);
  }
  return nullptr;
}

bool IsSessionLocked(const base::Error& err) { return err.As<SessionLocked>() != nullptr; }

const HostFailure* AsHostFailure(const base::Error& err) { return err.As<HostFailure>(); }

}  // namespace parleyd::hostclient
