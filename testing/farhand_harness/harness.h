// Test harness for the farhand program: starts the real binary with a scratch
// HOME and ORLIX_HELPER_STATE_DIR (inside a fresh temporary directory that is
// removed afterwards), writes JSON-lines requests to its standard input and
// collects its output lines on a reader thread, matching responses to
// requests by id and keeping notifications in arrival order.
//
//   auto h = farhand::harness::Helper::Start();
//   base::Json resp = h->Call("fs.stat", {{"path", h->work() + "/x"}});
//   EXPECT_EQ(resp["result"]["entry"], nullptr);
//
// Thread safety: all methods may be called from any thread; waits take a
// time-out and never block forever.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace farhand::harness {

using namespace std::chrono_literals;

// Path of the built farhand binary.
std::string FarhandPath();

// A scratch directory removed (recursively, never following links) on
// destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a program to completion; returns its exit status (-1 on failure to
// start), with its standard output and error collected.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     std::chrono::milliseconds timeout = 30s);

class Helper {
 public:
  struct Options {
    std::vector<std::string> args = {"serve"};
    // Extra environment entries; an empty value removes the variable.
    std::map<std::string, std::string> env;
    bool set_home = true;
    bool set_state_dir = true;
  };

  static std::unique_ptr<Helper> Start();
  static std::unique_ptr<Helper> Start(Options options);
  // Closes the input and waits for the process (killing it after 30 s).
  ~Helper();

  const std::string& home() const { return home_; }
  const std::string& state_dir() const { return state_dir_; }
  // An empty directory for the test's files.
  const std::string& work() const { return work_; }
  pid_t pid() const { return pid_; }

  // Writes a raw line (a newline is added).
  void SendLine(const std::string& line);
  // Sends {"id":<next id>,"method":...,"params":...} (params omitted when
  // null) and returns the id.
  uint64_t Send(const std::string& method, const base::Json& params = nullptr);
  // The response with this id, or nullopt after the time-out.
  std::optional<base::Json> WaitResponse(uint64_t id, std::chrono::milliseconds timeout = 20s);
  // Send + WaitResponse; a missing response is a JSON null.
  base::Json Call(const std::string& method, const base::Json& params = nullptr);
  // Waits until at least n notifications of this method have arrived and
  // returns them all (possibly fewer after the time-out).
  std::vector<base::Json> WaitNotifications(const std::string& method, size_t n,
                                            std::chrono::milliseconds timeout = 10s);
  std::vector<base::Json> Notifications(const std::string& method);

  // Every output line, in order.
  std::vector<std::string> Lines();

  void CloseInput();
  // Closes the input and waits for exit; the exit status (or 128+signal).
  int Wait(std::chrono::milliseconds timeout = 30s);
  // Standard error written so far.
  std::string Stderr();

 private:
  Helper() = default;
  void ReadLoop();

  std::unique_ptr<ScratchDir> scratch_;
  std::string home_, state_dir_, work_, stderr_path_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  std::mutex in_mu_;  // in_fd_ and writes to it
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::vector<std::string> lines_;
  std::map<uint64_t, base::Json> responses_;
  std::vector<base::Json> notifications_;
  bool eof_ = false;
  std::mutex wait_mu_;
  std::optional<int> status_;
};

// Reads a whole file ("" when missing); writes one (mode 0644).
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

// The error code and message of a response ("" when it succeeded).
inline std::string ErrCode(const base::Json& resp) {
  return resp.contains("error") ? resp["error"].value("code", "") : "";
}
inline std::string ErrMsg(const base::Json& resp) {
  return resp.contains("error") ? resp["error"].value("message", "") : "";
}

}  // namespace farhand::harness
