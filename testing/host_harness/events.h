// EventStream collects the events a host runtime writes as NDJSON to one
// descriptor (the in-process runtime's output pipe, or the standard output of
// the real `parleyd host`), on a thread of its own, and lets tests wait for
// them by a short label: "ready:<transport>", "status:<word>",
// "log:<level>:<message>", or the frame's type.
//
// Thread safety: Collect and Join from the test thread; every accessor takes
// the object's lock and may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace parleyd::hosttest {

class EventStream {
 public:
  EventStream() = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() { Join(); }

  // Reads fd line by line (up to 1 MiB each) until its end.
  void Collect(int fd);
  // Waits until the collector has reached the end of its input.
  void Join();

  static std::string Label(const base::Json& e);  // "<unparsable>" for a bad line
  std::vector<std::string> Labels() const;
  // The labels that start with prefix, in order.
  std::vector<std::string> LabelsWithPrefix(const std::string& prefix) const;
  size_t Count(const std::string& label) const;
  std::vector<std::string> RawLines() const;
  std::string Raw(size_t i) const;  // "" when there is no such line
  std::string LastRaw() const;
  base::Json Ev(size_t i) const;  // null when there is no such event
  // The nth event with this label, waiting up to limit; null when none came.
  base::Json WaitEvent(const std::string& label, size_t nth = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<base::Json> events_;
  std::vector<std::string> raw_;
};

}  // namespace parleyd::hosttest
