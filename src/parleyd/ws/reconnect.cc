#include "parleyd/ws/reconnect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace parleyd::ws {

namespace {

struct PermanentMark {};

}  // namespace

Backoff::Backoff(BackoffOptions options, std::function<double()> random)
    : opts_(options), random_(std::move(random)) {
  if (!random_) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    random_ = [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
  }
  opts_.jitter = std::clamp(opts_.jitter, 0.0, 1.0);
  if (opts_.multiplier < 1.0) opts_.multiplier = 1.0;
  if (opts_.initial.count() < 1) opts_.initial = std::chrono::milliseconds(1);
  if (opts_.max < opts_.initial) opts_.max = opts_.initial;
}

std::chrono::milliseconds Backoff::Next() {
  double delay = static_cast<double>(opts_.initial.count()) * std::pow(opts_.multiplier, failures_);
  delay = std::min(delay, static_cast<double>(opts_.max.count()));
  if (failures_ < 1000) ++failures_;
  double r = std::clamp(random_(), 0.0, 1.0);
  double wait = delay * (1.0 - opts_.jitter * r);
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(wait)));
}

base::Error Permanent(const base::Error& err) {
  if (!err) return err;
  return base::Error::WithPayload(err.message(), PermanentMark{}, err);
}

bool IsPermanent(const base::Error& err) { return err.As<PermanentMark>() != nullptr; }

base::Error Reconnector::Run(const base::Ctx& ctx, const Session& session, const RetryHook& on_retry) {
  auto derived = base::WithCancel(ctx);
  const base::Ctx run_ctx = derived.first;
  const base::CancelFunc cancel = derived.second;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {
      cancel();
      return base::Error();
    }
    cancel_ = cancel;
    connected_ = false;
  }
  auto finish = [&](base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    cancel_ = nullptr;
    cancel();
    return stopped_ ? base::Error() : err;
  };
  Backoff backoff(opts_.backoff, opts_.random);
  for (int attempt = 0;; ++attempt) {
    if (ctx->Done()) return finish(ctx->Err());
    if (stopped()) return finish(base::Error());
    base::Error err = session(run_ctx, attempt);
    if (ctx->Done()) return finish(ctx->Err());
    if (stopped()) return finish(base::Error());
    if (IsPermanent(err)) return finish(err);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (connected_) backoff.Reset();
      connected_ = false;
    }
    // Attempts in a row that did not get through, this one included.
    if (opts_.max_attempts > 0 && backoff.failures() + 1 >= opts_.max_attempts) {
      std::string last = err ? err.message() : "connection ended";
      return finish(base::Error::WithCause(
          "gave up after " + std::to_string(opts_.max_attempts) + " attempts: " + last, err));
    }
    std::chrono::milliseconds wait = backoff.Next();
    if (on_retry) on_retry(attempt + 1, wait, err);
    base::Error slept = opts_.sleep ? opts_.sleep(run_ctx, wait) : base::SleepFor(run_ctx, wait);
    if (slept) return finish(ctx->Done() ? ctx->Err() : base::Error());
  }
}

void Reconnector::Stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void Reconnector::Connected() {
  std::lock_guard<std::mutex> lock(mu_);
  connected_ = true;
}

void Reconnector::Refused() {
  std::lock_guard<std::mutex> lock(mu_);
  connected_ = false;
}

bool Reconnector::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

}  // namespace parleyd::ws
