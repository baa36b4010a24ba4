#include "testing/host_harness/events.h"

#include <algorithm>

#include "base/line_reader.h"

namespace parleyd::hosttest {

void EventStream::Collect(int fd) {
  thread_ = std::thread([this, fd] {
    base::LineReader lr(fd, 1 << 20);
    for (;;) {
      auto line = lr.ReadLine(base::Background());
      if (!line.ok()) break;
      auto j = base::ParseJSON(*line);
      std::lock_guard<std::mutex> l(mu_);
      raw_.push_back(*line);
      events_.push_back(j.ok() ? *j : base::Json());
      cv_.notify_all();
    }
  });
}

void EventStream::Join() {
  if (thread_.joinable()) thread_.join();
}

std::string EventStream::Label(const base::Json& e) {
  if (!e.is_object()) return "<unparsable>";
  std::string type = e.value("type", "");
  if (type == "ready") return "ready:" + e.value("transport", "");
  if (type == "status") return "status:" + e.value("transport", "");
  if (type == "log") return "log:" + e.value("level", "") + ":" + e.value("msg", "");
  return type;
}

std::vector<std::string> EventStream::Labels() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(Label(e));
  return out;
}

std::vector<std::string> EventStream::LabelsWithPrefix(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& l : Labels()) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

size_t EventStream::Count(const std::string& label) const {
  auto ls = Labels();
  return size_t(std::count(ls.begin(), ls.end(), label));
}

std::vector<std::string> EventStream::RawLines() const {
  std::lock_guard<std::mutex> l(mu_);
  return raw_;
}

std::string EventStream::Raw(size_t i) const {
  std::lock_guard<std::mutex> l(mu_);
  return i < raw_.size() ? raw_[i] : "";
}

std::string EventStream::LastRaw() const {
  std::lock_guard<std::mutex> l(mu_);
  return raw_.empty() ? "" : raw_.back();
}

base::Json EventStream::Ev(size_t i) const {
  std::lock_guard<std::mutex> l(mu_);
  return i < events_.size() ? events_[i] : base::Json();
}

base::Json EventStream::WaitEvent(const std::string& label, size_t nth, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(mu_);
  base::Json found;
  cv_.wait_for(l, limit, [&] {
    size_t seen = 0;
    for (const auto& e : events_) {
      if (Label(e) == label && ++seen == nth) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace parleyd::hosttest
