#include "base/error.h"

#include <unistd.h>

#include <cstdlib>

namespace base {

namespace {
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}
}  // namespace

Error Error::New(std::string message) {
  Error e;
  e.node_ = std::make_shared<Node>();
  e.node_->message = std::move(message);
  return e;
}

Error Error::Wrap(const std::string& prefix, const Error& cause) {
  if (!cause) return Error();
  return WithCause(prefix + ": " + cause.message(), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e = New(std::move(message));
  e.node_->cause = cause.node_;
  return e;
}

const std::string& Error::message() const { return node_ ? node_->message : EmptyString(); }

Error Error::cause() const {
  Error e;
  if (node_ && node_->cause) e.node_ = std::const_pointer_cast<Node>(node_->cause);
  return e;
}

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

void ResultValueOfError(const Error& e) {
  std::string msg = "fatal: value of a failed result: " + e.message() + "\n";
  (void)!::write(2, msg.data(), msg.size());
  std::abort();
}

const Error& Canceled() {
  static const Error* e = new Error(Error::New("context canceled"));
  return *e;
}

const Error& DeadlineExceeded() {
  static const Error* e = new Error(Error::New("context deadline exceeded"));
  return *e;
}

bool IsContextError(const Error& e) { return e.Is(Canceled()) || e.Is(DeadlineExceeded()); }

}  // namespace base
