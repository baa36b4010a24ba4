// Error is the error value used across the programs: a message text, an
// optional wrapped cause and an optional typed payload.
//
// The empty Error means success. A non-empty Error's message() is its full text;
// wrapping joins texts as "outer: inner" while the inner error stays reachable
// through cause() for identity checks (Is) and payload lookups (As).
// Sentinel errors are Errors created once (usually as function-local statics)
// and compared by identity, never by text.
//
// Thread safety: Error is an immutable value; copies may be used from any
// thread without synchronisation.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with the given text.
  static Error New(std::string message);
  // "prefix: cause" with cause kept reachable. Wrapping success yields success.
  static Error Wrap(const std::string& prefix, const Error& cause);
  // An error with full text `message` (the caller formats it, including the
  // cause's text where wanted) whose cause is `cause`.
  static Error WithCause(std::string message, const Error& cause);
  // An error that carries a typed payload, found later with As<T>().
  template <typename T>
  static Error WithPayload(std::string message, T payload, const Error& cause = Error()) {
    Error e = WithCause(std::move(message), cause);
    e.node_->payload = std::make_shared<std::any>(std::move(payload));
    return e;
  }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // Full text; empty for success.
  const std::string& message() const;
  // The wrapped error, or success.
  Error cause() const;

  // True when this error or any error in its cause chain is `target`
  // (identity, not text). Is(success) is true only for success.
  bool Is(const Error& target) const;

  // The first payload of type T in the cause chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (n->payload) {
        if (const T* p = std::any_cast<T>(n->payload.get())) return p;
      }
    }
    return nullptr;
  }

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<std::any> payload;
  };
  std::shared_ptr<Node> node_;
};

// Sentinels of cancellation: texts "context canceled" and
// "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();
// True for Canceled or DeadlineExceeded anywhere in the chain.
bool IsContextError(const Error& e);

// Ends the program with the error's text: reading the value of a failed
// Result is a programming error, never a path of outside input.
[[noreturn]] void ResultValueOfError(const Error& e);

// Result<T> holds either a value or an Error. The value accessors check that
// there is a value. A Result built from a success Error holds the error
// "missing value" instead of nothing.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error)  // NOLINT: implicit by design
      : error_(error ? std::move(error) : Error::New("missing value")) {}

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() & { return (check(), *value_); }
  const T& value() const& { return (check(), *value_); }
  T&& value() && { return (check(), std::move(*value_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void check() const {
    if (!value_) ResultValueOfError(error_);
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace base
