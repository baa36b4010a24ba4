#include "base/callbacks.h"

namespace base {

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    list_ = std::move(o.list_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ != 0) {
    if (auto list = list_.lock()) list->Remove(id_);
    id_ = 0;
  }
  list_.reset();
}

Subscription CallbackList::Add(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = next_id_++;
  callbacks_.emplace(id, std::make_shared<std::function<void()>>(std::move(fn)));
  return Subscription(weak_from_this(), id);
}

void CallbackList::Remove(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  callbacks_.erase(id);
  pending_.erase(id);
  const auto self = std::this_thread::get_id();
  cv_.wait(lock, [&] {
    auto range = running_.equal_range(id);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second != self) return false;
    }
    return true;
  });
}

void CallbackList::InvokeAll(bool clear) {
  std::vector<std::pair<uint64_t, std::shared_ptr<std::function<void()>>>> snapshot;
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot.assign(callbacks_.begin(), callbacks_.end());
    if (clear) {
      pending_.insert(callbacks_.begin(), callbacks_.end());
      callbacks_.clear();
    }
  }
  for (auto& [id, fn] : snapshot) {
    {
      // Skip callbacks removed since the snapshot was taken; mark the others
      // running so that removing them waits for their end.
      std::lock_guard<std::mutex> lock(mu_);
      if (clear) {
        if (pending_.erase(id) == 0) continue;
      } else if (!callbacks_.count(id)) {
        continue;
      }
      running_.emplace(id, self);
    }
    (*fn)();
    std::lock_guard<std::mutex> lock(mu_);
    auto range = running_.equal_range(id);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == self) {
        running_.erase(it);
        break;
      }
    }
    cv_.notify_all();
  }
}

}  // namespace base
