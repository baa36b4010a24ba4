// echo-agent: a small stand-in for a coding agent. It speaks the agent's
// JSON-lines RPC mode on standard input and output so the gateway's whole
// pipeline (channel -> router -> pool -> agent process -> bridge) can be
// watched working without a real agent. It runs no commands and opens no
// network connection: every answer is an echo of the prompt, streamed as text
// deltas over a short time, preceded by a thinking delta and one tool event.
//
//   echo-agent --mode rpc --cwd DIR [--session FILE] [--session-dir DIR]
//              [--enable-host-bridge] [--memory-mode] [--memory-file FILE]
//
// Commands understood (one JSON object per line):
//   get_state     -> {"sessionFile": ...}; the session file is created at start
//   prompt        -> starts a turn; with "streamingBehavior":"steer" while a
//                    turn runs, the message joins that turn instead
//   flush_memory  -> writes the user's messages to the memory file, answers
//                    {"written": n}
//   abort         -> stops the running turn; end of input then exits 0
// The session file keeps the turn history, so a resumed session (--session)
// remembers earlier messages.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/line_reader.h"
#include "base/text.h"

namespace {

using base::Json;

constexpr size_t kMaxLine = 4 << 20;
constexpr auto kDeltaPause = std::chrono::milliseconds(40);

struct Options {
  std::string cwd;
  std::string session;
  std::string session_dir;
  std::string memory_file;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--cwd") o.cwd = next();
    else if (a == "--session") o.session = next();
    else if (a == "--session-dir") o.session_dir = next();
    else if (a == "--memory-file") o.memory_file = next();
    else if (a == "--mode") next();  // only "rpc" exists
    // --enable-host-bridge and --memory-mode need nothing from us.
  }
  return o;
}

// Writes one JSON line to standard output; lines never interleave.
class Out {
 public:
  void Line(const Json& obj) {
    std::string line = base::EncodeJSON(obj) + "\n";
    std::lock_guard<std::mutex> l(mu_);
    (void)base::WriteAll(STDOUT_FILENO, line, base::Background());
  }
  // Several lines with one write, so a reader sees them together.
  void Lines(const std::vector<Json>& objs) {
    std::string text;
    for (const auto& o : objs) text += base::EncodeJSON(o) + "\n";
    std::lock_guard<std::mutex> l(mu_);
    (void)base::WriteAll(STDOUT_FILENO, text, base::Background());
  }
  void Respond(const std::string& id, const std::string& command, Json data = nullptr) {
    Json r = {{"type", "response"}, {"id", id}, {"command", command}, {"success", true}};
    if (!data.is_null()) r["data"] = std::move(data);
    Line(r);
  }
  void Fail(const std::string& id, const std::string& command, const std::string& error) {
    Line({{"type", "response"}, {"id", id}, {"command", command}, {"success", false}, {"error", error}});
  }

 private:
  std::mutex mu_;
};

// The session file: an id and the conversation so far.
class Session {
 public:
  base::Error Open(const Options& o) {
    path_ = o.session;
    if (path_.empty()) {
      std::string dir = o.session_dir;
      if (dir.empty()) {
        const char* home = std::getenv("HOME");
        dir = base::Join(home && *home ? home : ".", ".echo-agent/sessions");
      }
      auto now = std::chrono::system_clock::now().time_since_epoch();
      id_ = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "-" +
            std::to_string(getpid());
      path_ = base::Join(dir, "session-" + id_ + ".json");
      return Save();
    }
    auto text = base::ReadFile(path_);
    if (!text.ok()) {  // a new session at the requested path
      id_ = "resumed-" + std::to_string(getpid());
      return Save();
    }
    auto doc = base::ParseJSON(*text);
    if (doc.ok() && doc->is_object()) {
      (void)base::GetString(*doc, "id", &id_);
      if (auto* h = base::FindMember(*doc, "history"); h && h->is_array()) history_ = *h;
    }
    return {};
  }

  const std::string& path() const { return path_; }

  // Earlier user messages, oldest first.
  std::vector<std::string> UserMessages() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& m : history_) {
      if (m.value("role", "") == "user") out.push_back(m.value("text", ""));
    }
    return out;
  }

  void Append(const std::string& role, const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    history_.push_back({{"role", role}, {"text", text}});
  }

  base::Error Save() {
    Json doc;
    {
      std::lock_guard<std::mutex> l(mu_);
      doc = {{"id", id_}, {"history", history_}};
    }
    return base::WriteFileAtomic(path_, base::EncodeJSON(doc) + "\n", 0600, 0700);
  }

 private:
  mutable std::mutex mu_;
  std::string path_;
  std::string id_;
  Json history_ = Json::array();
};

// One turn at a time, on a thread of its own. Steered messages join the
// running turn; abort ends it early.
class Agent {
 public:
  Agent(Out* out, Session* session) : out_(out), session_(session) {}
  ~Agent() { Abort(); }

  // Starts a turn, or takes the message into the running one when steering.
  // Returns an error text when the message cannot be taken.
  std::string Prompt(const std::string& message, bool steer) {
    std::unique_lock<std::mutex> l(mu_);
    if (running_) {
      if (!steer) return "a turn is already running";
      steered_.push_back(message);
      cv_.notify_all();
      return "";
    }
    if (steer) return "no running turn to steer";
    if (turn_.joinable()) {
      l.unlock();
      turn_.join();  // the previous turn has already finished
      l.lock();
    }
    running_ = true;
    aborted_ = false;
    turn_ = std::thread([this, message] { RunTurn(message); });
    return "";
  }

  void Abort() {
    {
      std::lock_guard<std::mutex> l(mu_);
      aborted_ = true;
      cv_.notify_all();
    }
    if (turn_.joinable()) turn_.join();
  }

 private:
  static Json Delta(const char* kind, const std::string& text) {
    return {{"type", "message_update"}, {"assistantMessageEvent", {{"type", kind}, {"delta", text}}}};
  }

  // Waits a little between deltas; false once the turn was aborted.
  bool Pause() {
    std::unique_lock<std::mutex> l(mu_);
    return !cv_.wait_for(l, kDeltaPause, [this] { return aborted_; });
  }

  // Streams text word by word; appends it to *reply.
  bool Stream(const std::string& text, std::string* reply) {
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find(' ', i);
      j = j == std::string::npos ? text.size() : j + 1;
      std::string piece = text.substr(i, j - i);
      out_->Line(Delta("text_delta", piece));
      reply->append(piece);
      i = j;
      if (!Pause()) return false;
    }
    return true;
  }

  void RunTurn(const std::string& message) {
    const std::vector<std::string> earlier = session_->UserMessages();
    session_->Append("user", message);
    out_->Line({{"type", "agent_start"}});
    out_->Line(Delta("thinking_delta", "The user wrote " + std::to_string(message.size()) +
                                           " bytes; I will echo them back."));
    bool live = Pause();
    if (live) {
      out_->Line({{"type", "tool_execution_start"}, {"toolCallId", "recall-1"}, {"toolName", "recall"}});
      out_->Line({{"type", "tool_execution_end"}, {"toolCallId", "recall-1"}, {"toolName", "recall"},
                  {"isError", false}});
    }
    std::string reply;
    std::string text = "Echo: " + message;
    if (earlier.empty()) {
      text += " (first message of this session)";
    } else {
      text += " (message " + std::to_string(earlier.size() + 1) + " of this session; before this you said " +
              base::Quote(earlier.back()) + ")";
    }
    live = live && Stream(text, &reply);
    // Messages steered into the turn are answered before it ends.
    while (live) {
      std::string next;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (steered_.empty()) {
          running_ = false;  // later steering attempts are refused
          break;
        }
        next = steered_.front();
        steered_.pop_front();
      }
      session_->Append("user", next);
      live = Stream("\nAlso: " + next, &reply);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      running_ = false;
      steered_.clear();
    }
    session_->Append("assistant", reply);
    (void)session_->Save();
    // The end of the message and of the turn arrive together.
    Json end = {{"type", "message_end"},
                {"message",
                 {{"role", "assistant"},
                  {"content", Json::array({{{"type", "text"}, {"text", reply}}})},
                  {"stopReason", live ? "stop" : "aborted"}}}};
    out_->Lines({end, {{"type", "agent_end"}}});
  }

  Out* out_;
  Session* session_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool aborted_ = false;
  std::deque<std::string> steered_;
  std::thread turn_;
};

// Writes the user's messages of this session to the memory file.
int FlushMemory(const Options& o, const Session& session) {
  std::vector<std::string> messages = session.UserMessages();
  std::string path = o.memory_file.empty() ? session.path() + ".memory.md" : o.memory_file;
  std::string text = "# Remembered messages\n\n";
  for (const auto& m : messages) text += "- " + m + "\n";
  if (base::WriteFileAtomic(path, text, 0600, 0700)) return -1;
  return static_cast<int>(messages.size());
}

}  // namespace

int main(int argc, char** argv) {
  base::IgnoreSigpipe();
  Options opts = ParseArgs(argc, argv);
  if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) {
    std::fprintf(stderr, "echo-agent: cannot enter %s\n", opts.cwd.c_str());
  }
  Out out;
  Session session;
  if (base::Error e = session.Open(opts)) {
    std::fprintf(stderr, "echo-agent: session file: %s\n", e.message().c_str());
    return 1;
  }
  Agent agent(&out, &session);
  base::LineReader in(STDIN_FILENO, kMaxLine);
  for (;;) {
    auto line = in.ReadLine(base::Background());
    if (!line.ok()) break;  // end of input (or an unreadable one): stop
    if (line->empty()) continue;
    auto cmd = base::ParseJSON(*line);
    if (!cmd.ok() || !cmd->is_object()) {
      out.Line({{"type", "error"}, {"error", "echo-agent: cannot parse command"}});
      continue;
    }
    std::string id, type, message, behaviour;
    (void)base::GetString(*cmd, "id", &id);
    (void)base::GetString(*cmd, "type", &type);
    if (type == "get_state") {
      out.Respond(id, type, {{"sessionFile", session.path()}});
    } else if (type == "prompt") {
      (void)base::GetString(*cmd, "message", &message);
      (void)base::GetString(*cmd, "streamingBehavior", &behaviour);
      std::string refused = agent.Prompt(message, behaviour == "steer");
      if (refused.empty()) out.Respond(id, type);
      else out.Fail(id, type, refused);
    } else if (type == "flush_memory") {
      int written = FlushMemory(opts, session);
      if (written < 0) out.Fail(id, type, "cannot write the memory file");
      else out.Respond(id, type, {{"written", written}});
    } else if (type == "abort") {
      agent.Abort();
    } else if (!id.empty()) {
      out.Fail(id, type, "unknown command: " + type);
    }
  }
  agent.Abort();
  return 0;
}
