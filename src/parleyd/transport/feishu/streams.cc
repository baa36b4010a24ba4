#include "parleyd/transport/feishu/streams.h"

#include <algorithm>

namespace parleyd::feishu {

void streamTable::adopt(const std::string& message_id, const std::string& card_id, int32_t last_seq) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(message_id);
  if (it != streams_.end()) {
    it->second = handle{card_id, last_seq, 0};
    return;
  }
  while (!order_.empty() && streams_.size() >= capacity_) {
    streams_.erase(order_.front());
    order_.pop_front();
  }
  streams_.emplace(message_id, handle{card_id, last_seq, 0});
  order_.push_back(message_id);
}

std::optional<streamTicket> streamTable::next(const std::string& message_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(message_id);
  if (it == streams_.end()) return std::nullopt;
  return streamTicket{it->second.card_id, ++it->second.last_seq, it->second.offset};
}

bool streamTable::roll(const std::string& message_id, size_t offset, const std::string& card_id, int32_t last_seq) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(message_id);
  if (it == streams_.end()) return false;
  it->second = handle{card_id, last_seq, offset};
  return true;
}

std::optional<streamTicket> streamTable::unregisterNext(const std::string& message_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(message_id);
  if (it == streams_.end()) return std::nullopt;
  streamTicket t{it->second.card_id, ++it->second.last_seq, it->second.offset};
  streams_.erase(it);
  auto pos = std::find(order_.begin(), order_.end(), message_id);
  if (pos != order_.end()) order_.erase(pos);
  return t;
}

bool streamTable::contains(const std::string& message_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.count(message_id) != 0;
}

size_t streamTable::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size();
}

}  // namespace parleyd::feishu
