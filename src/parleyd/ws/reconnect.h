// Reconnection for long-lived connections: Backoff computes exponential waits
// with random jitter, and Reconnector runs a connection session again and
// again with those waits in between until its context ends or Stop is called.
// Randomness and the wait itself are injectable, so tests check the exact
// sequence without sleeping.
//
// A session reports that it got through (for example after the server's hello
// message) with Reconnector::Connected; the next failure then starts again
// from the initial wait (unless the session calls Refused). A session error marked with Permanent (rejected
// credentials, say) ends Run without a retry.
//
// Thread safety: Backoff is not synchronised (one owner). Reconnector: Run on
// one thread at a time; Stop, Connected and Refused from any thread, also
// from inside the session. Stop is final: it ends a running Run at once (the session's
// context is cancelled, a wait ends) and makes later Runs return immediately.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace parleyd::ws {

struct BackoffOptions {
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds max{30000};
  double multiplier = 2.0;
  // Share of each wait that is random: the wait lies in
  // [delay * (1 - jitter), delay], where delay grows from initial to max.
  double jitter = 0.5;
};

class Backoff {
 public:
  // random yields numbers in [0, 1); null: a generator seeded from the system.
  explicit Backoff(BackoffOptions options = {}, std::function<double()> random = nullptr);

  // The wait before the next attempt; each call grows the delay.
  std::chrono::milliseconds Next();
  void Reset() { failures_ = 0; }
  // Calls of Next since the last Reset.
  int failures() const { return failures_; }

 private:
  BackoffOptions opts_;
  std::function<double()> random_;
  int failures_ = 0;
};

struct ReconnectOptions {
  BackoffOptions backoff;
  // Attempts in a row without Connected before Run gives up; 0: no limit.
  int max_attempts = 0;
  std::function<double()> random;  // for Backoff
  // Waits d unless ctx ends (then returns its error); null: base::SleepFor.
  std::function<base::Error(const base::Ctx& ctx, base::Clock::duration d)> sleep;
};

// Marks err so that Run returns it at once instead of retrying.
base::Error Permanent(const base::Error& err);
bool IsPermanent(const base::Error& err);

class Reconnector {
 public:
  // One connection attempt and, once connected, its whole life; attempts are
  // numbered from 0. Whatever it returns (success included) leads to a wait
  // and the next attempt, unless the error is Permanent.
  using Session = std::function<base::Error(const base::Ctx& ctx, int attempt)>;
  // Told before each wait: the number of the next attempt, the wait and the
  // previous attempt's result (for logs).
  using RetryHook = std::function<void(int next_attempt, std::chrono::milliseconds wait, const base::Error& last)>;

  explicit Reconnector(ReconnectOptions options = {}) : opts_(std::move(options)) {}
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // Returns success after Stop, the context's error when ctx ends, a
  // Permanent error, or (with max_attempts) "gave up after N attempts: <last
  // error>".
  base::Error Run(const base::Ctx& ctx, const Session& session, const RetryHook& on_retry = nullptr);
  void Stop();
  void Connected();
  // The session that reported Connected was turned away after all (the
  // server has too many connections, say): the next wait keeps growing as if
  // it had never got through.
  void Refused();
  bool stopped() const;

 private:
  const ReconnectOptions opts_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  bool connected_ = false;
  base::CancelFunc cancel_;
};

}  // namespace parleyd::ws
