// HostProcess drives the real `parleyd host` program for end-to-end tests and
// benchmarks: it writes frames to the program's standard input and collects
// the events of its standard output (an EventStream) and its standard error
// (text).
//
// Thread safety: Start/Send/CloseStdin/Wait from the test thread; the
// collectors run on threads of their own and every accessor takes a lock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "testing/host_harness/events.h"

namespace parleyd::hosttest {

class HostProcess : public EventStream {
 public:
  HostProcess() = default;
  ~HostProcess();

  // Starts `<bin dir>/parleyd host`; the conversation directory is a fresh
  // temporary directory.
  bool Start(const std::string& bin = std::string(PARLEY_BIN_DIR) + "/parleyd",
             std::vector<std::pair<std::string, std::string>> env = {});

  const std::string& Cwd() const { return cwd_; }
  base::Process* Proc() { return proc_.get(); }

  // An init frame in the temporary conversation directory with the given
  // extra members (JSON text without braces).
  std::string Init(const std::string& members) const;

  bool Send(const std::string& line);
  void CloseStdin() { proc_->CloseStdin(); }
  // Waits for the exit (killing the program after limit) and for the collectors.
  base::ExitStatus Wait(std::chrono::seconds limit = std::chrono::seconds(30));

  std::string Stderr();

 private:
  std::string cwd_;
  std::unique_ptr<base::Process> proc_;
  std::thread err_;
  std::mutex mu_;
  std::string stderr_;
};

}  // namespace parleyd::hosttest
