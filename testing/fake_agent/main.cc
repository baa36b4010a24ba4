// fake-agent: a scriptable stand-in for the coding agent. It speaks the agent
// side of the JSON-lines RPC (commands on stdin, responses and events on
// stdout, free text on stderr) and does what a test script tells it.
//
// WHERE THE SCRIPT COMES FROM (first found wins)
//   --fake-script PATH        anywhere on the command line (put it in the
//                             client's BinPrefixArgs); the pair is not recorded
//                             as an argument of the agent
//   FAKE_AGENT_SCRIPT=PATH    a JSON file
//   FAKE_AGENT_SCRIPT_JSON=…  the JSON text itself
//   none                      default behaviour (below)
//
// SCRIPT (one JSON object; every member optional)
//   {
//     "record":      "/tmp/rec.jsonl",   // also FAKE_AGENT_RECORD
//     "recordEnv":   ["NAME", ...],      // also FAKE_AGENT_RECORD_ENV=A,B
//     "sessionFile": "/path/s.jsonl",    // reported by get_state
//     "startup":     [steps],            // run before the first input line
//     "on": {                            // handlers by command key
//       "get_state": [steps],            // one list: used for every occurrence
//       "prompt":    [[steps], [steps]], // list of lists: n-th occurrence uses
//                                        // the n-th list, the last one repeats
//       "steer": ..., "flush_memory": ..., "abort": ..., "host_response": ...,
//       "*":   ...,                      // any other command word
//       "eof": ...                       // end of standard input
//     }
//   }
// Command key: the command's "type", except that a "prompt" whose
// "streamingBehavior" is "steer" has the key "steer". Lines that are not JSON
// are recorded and otherwise ignored.
//
// DEFAULTS (when "on" has no entry for the key)
//   get_state      respond success, data {"sessionFile": $SESSION} (no data
//                  when the session file is empty)
//   prompt         respond success, then agentEnd
//   steer          respond success
//   flush_memory   respond success, data {"written": 0}
//   abort          nothing (the end of input that follows exits 0)
//   host_response  nothing
//   *              respond failure "unknown command: <type>"
//   eof            exit 0 (an eof handler that does not exit leaves the
//                  agent alive, reading nothing more, until it is killed)
//
// STEPS (objects with "op"; strings in written lines expand $ID, $TYPE,
// $MESSAGE (the current command's), $SESSION and $CWD)
//   {"op":"respond", "success":true, "data":{...}, "error":"..",
//    "errorCode":"..", "phase":"..", "recoverability":"..",
//    "id":"x"|null, "command":"x"}
//        a "response" line for the current command; "id" overrides its ID
//        (null leaves the ID out), "command" overrides the command word
//   {"op":"emit", "event":{...}}        any JSON object as one line
//   {"op":"raw", "line":"not json", "bytes":N}  a raw line on stdout (N
//                                       more "x" appended when given)
//   {"op":"text", "delta":"hi"}         message_update text_delta
//   {"op":"thinking", "delta":"hm"}     message_update thinking_delta
//   {"op":"toolStart", "toolName":"bash"} / {"op":"toolEnd"}
//   {"op":"messageEnd", "stopReason":"error", "errorMessage":"..",
//    "text":"..", "role":"assistant"}   message_end
//   {"op":"error", "error":"boom"}      an "error" event
//   {"op":"pathChanged", "to":"/new"}   session_path_changed
//   {"op":"hostRequest", "id":"hr-1", "method":"send_attachment",
//    "params":{"path":"..","kind":"image","caption":".."}}
//   {"op":"agentEnd"}
//   {"op":"lockRefusal", "pid":42, "hostname":"h", "openedAt":"2026-01-01T00:00:00Z"}
//        the startup refusal line (type response, command startup, no id)
//   {"op":"stderr", "text":"..", "bytes":N}  text, or N bytes ("0".."9" cycle)
//   {"op":"sleep", "ms":N}
//   {"op":"waitFor", "command":"steer"} handle input lines (with their own
//        handlers) until one with that key was handled; at end of input the
//        eof handler runs
//   {"op":"exit", "code":N}             exit now (stdout is flushed)
//   {"op":"kill"}                       die by SIGKILL
//   {"op":"hang"}                       sleep forever, reading nothing
//   {"op":"closeStdout"}                close standard output, keep running
//   {"op":"closeStdin"}                 close standard input (writes to the
//                                       agent then fail), keep running
//   {"op":"burst", "count":N, "event":{...}}  N copies of one event line,
//                                       written in 64 KiB chunks
//   {"op":"grandchild", "ms":N}         fork a child that keeps stdout and
//                                       stderr open for N ms
//
// RECORD (JSON lines appended to the record file, flushed one by one)
//   {"kind":"start","pid":N,"args":[...],"cwd":"..","env":{"NAME":"value"|null}}
//   {"kind":"recv","line":"<each input line as received>"}
//   {"kind":"exit","code":N}
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

struct Current {
  std::string id;
  std::string type;
  std::string message;
};

Json g_script = Json::object();
int g_record = -1;
std::string g_session;
std::string g_cwd;
std::map<std::string, int> g_seen;
std::string g_inbuf;
bool g_eof = false;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void record(const Json& j) {
  if (g_record >= 0) writeAll(g_record, dump(j) + "\n");
}

[[noreturn]] void exitNow(int code) {
  record(Json{{"kind", "exit"}, {"code", code}});
  std::_Exit(code);
}

std::string expand(std::string s, const Current& cur) {
  const std::pair<std::string, std::string> vars[] = {
      {"$ID", cur.id}, {"$TYPE", cur.type}, {"$MESSAGE", cur.message}, {"$SESSION", g_session}, {"$CWD", g_cwd}};
  for (const auto& [k, v] : vars) {
    for (size_t pos = 0; (pos = s.find(k, pos)) != std::string::npos; pos += v.size()) s.replace(pos, k.size(), v);
  }
  return s;
}

Json expandJson(const Json& j, const Current& cur) {
  if (j.is_string()) return expand(j.get<std::string>(), cur);
  if (j.is_object()) {
    Json out = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = expandJson(it.value(), cur);
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& v : j) out.push_back(expandJson(v, cur));
    return out;
  }
  return j;
}

void emit(const Json& j, const Current& cur) { writeAll(1, dump(expandJson(j, cur)) + "\n"); }

std::string str(const Json& step, const char* key, const std::string& def = "") {
  auto it = step.find(key);
  return it != step.end() && it->is_string() ? it->get<std::string>() : def;
}

long num(const Json& step, const char* key, long def = 0) {
  auto it = step.find(key);
  return it != step.end() && it->is_number() ? it->get<long>() : def;
}

bool readLine(std::string* line) {
  for (;;) {
    size_t nl = g_inbuf.find('\n');
    if (nl != std::string::npos) {
      *line = g_inbuf.substr(0, nl);
      g_inbuf.erase(0, nl + 1);
      return true;
    }
    if (g_eof) {
      if (g_inbuf.empty()) return false;
      *line = std::move(g_inbuf);
      g_inbuf.clear();
      return true;
    }
    char buf[65536];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_eof = true;
      continue;
    }
    g_inbuf.append(buf, static_cast<size_t>(n));
  }
}

Json defaultHandler(const std::string& key) {
  if (key == "get_state") {
    Json r = {{"op", "respond"}};
    if (!g_session.empty()) r["data"] = {{"sessionFile", "$SESSION"}};
    return Json::array({r});
  }
  if (key == "prompt") return Json::array({{{"op", "respond"}}, {{"op", "agentEnd"}}});
  if (key == "steer") return Json::array({{{"op", "respond"}}});
  if (key == "flush_memory") return Json::array({{{"op", "respond"}, {"data", {{"written", 0}}}}});
  if (key == "abort" || key == "host_response") return Json::array();
  if (key == "eof") return Json::array({{{"op", "exit"}, {"code", 0}}});
  return Json::array({{{"op", "respond"}, {"success", false}, {"error", "unknown command: $TYPE"}}});
}

Json handlerFor(const std::string& key, bool known) {
  int n = g_seen[key]++;
  const Json* on = nullptr;
  auto it = g_script.find("on");
  if (it != g_script.end() && it->is_object()) on = &*it;
  const Json* h = nullptr;
  if (on != nullptr) {
    auto k = on->find(key);
    if (k != on->end()) {
      h = &*k;
    } else if (!known) {
      auto star = on->find("*");
      if (star != on->end()) h = &*star;
    }
  }
  if (h == nullptr || !h->is_array()) return defaultHandler(key);
  if (!h->empty() && (*h)[0].is_array()) {
    size_t idx = std::min(static_cast<size_t>(n), h->size() - 1);
    return (*h)[idx];
  }
  return *h;
}

void runSteps(const Json& steps, const Current& cur);

// Reads and handles one input line; returns its key ("eof" at the end).
std::string handleNext() {
  std::string line;
  if (!readLine(&line)) {
    static bool handled = false;
    if (handled) {
      for (;;) ::pause();  // the eof handler let the agent live on
    }
    handled = true;
    Current cur;
    runSteps(handlerFor("eof", true), cur);
    return "eof";
  }
  record(Json{{"kind", "recv"}, {"line", line}});
  Json cmd = Json::parse(line, nullptr, false);
  if (cmd.is_discarded() || !cmd.is_object()) return "";
  Current cur;
  cur.id = cmd.value("id", "");
  cur.type = cmd.value("type", "");
  if (cmd.contains("message") && cmd["message"].is_string()) cur.message = cmd["message"].get<std::string>();
  std::string key = cur.type;
  if (key == "prompt" && cmd.value("streamingBehavior", "") == "steer") key = "steer";
  static const char* kKnown[] = {"get_state", "prompt", "steer", "flush_memory", "abort", "host_response"};
  bool known = false;
  for (const char* k : kKnown) known = known || key == k;
  runSteps(handlerFor(key, known), cur);
  return key;
}

void stepRespond(const Json& step, const Current& cur) {
  Json r = Json::object();
  r["type"] = "response";
  auto id = step.find("id");
  if (id == step.end()) {
    r["id"] = cur.id;
  } else if (!id->is_null()) {
    r["id"] = *id;
  }
  r["command"] = step.contains("command") ? step["command"] : Json(cur.type);
  r["success"] = step.contains("success") ? step["success"] : Json(true);
  for (const char* k : {"data", "error", "errorCode", "phase", "recoverability"}) {
    if (step.contains(k)) r[k] = step[k];
  }
  emit(r, cur);
}

void runStep(const Json& step, const Current& cur) {
  const std::string op = str(step, "op");
  if (op == "respond") {
    stepRespond(step, cur);
  } else if (op == "emit") {
    emit(step.value("event", Json::object()), cur);
  } else if (op == "raw") {
    std::string line = expand(str(step, "line"), cur);
    line.append(static_cast<size_t>(num(step, "bytes")), 'x');
    writeAll(1, line + "\n");
  } else if (op == "text" || op == "thinking") {
    emit({{"type", "message_update"},
          {"assistantMessageEvent", {{"type", op + "_delta"}, {"delta", str(step, "delta")}}}},
         cur);
  } else if (op == "toolStart") {
    emit({{"type", "tool_execution_start"}, {"toolName", str(step, "toolName", "bash")}}, cur);
  } else if (op == "toolEnd") {
    emit({{"type", "tool_execution_end"}}, cur);
  } else if (op == "messageEnd") {
    Json msg = {{"role", str(step, "role", "assistant")}, {"stopReason", str(step, "stopReason", "stop")}};
    if (step.contains("errorMessage")) msg["errorMessage"] = step["errorMessage"];
    msg["content"] = Json::array();
    if (step.contains("text")) msg["content"].push_back({{"type", "text"}, {"text", step["text"]}});
    emit({{"type", "message_end"}, {"message", msg}}, cur);
  } else if (op == "error") {
    emit({{"type", "error"}, {"error", str(step, "error")}}, cur);
  } else if (op == "pathChanged") {
    emit({{"type", "session_path_changed"}, {"to", str(step, "to")}}, cur);
  } else if (op == "hostRequest") {
    emit({{"type", "host_request"},
          {"id", str(step, "id", "hr-1")},
          {"method", str(step, "method", "send_attachment")},
          {"params", step.value("params", Json::object())}},
         cur);
  } else if (op == "agentEnd") {
    emit({{"type", "agent_end"}}, cur);
  } else if (op == "lockRefusal") {
    emit({{"type", "response"},
          {"command", "startup"},
          {"success", false},
          {"error", "session file is locked"},
          {"lockHolder",
           {{"pid", num(step, "pid", 4242)},
            {"hostname", str(step, "hostname", "otherhost")},
            {"openedAt", str(step, "openedAt", "2026-01-01T00:00:00Z")}}}},
         cur);
  } else if (op == "stderr") {
    std::string text = expand(str(step, "text"), cur);
    long n = num(step, "bytes");
    for (long i = 0; i < n; i++) text.push_back(static_cast<char>('0' + i % 10));
    writeAll(2, text);
  } else if (op == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(num(step, "ms")));
  } else if (op == "waitFor") {
    const std::string want = str(step, "command", "steer");
    for (;;) {
      std::string key = handleNext();
      if (key == want || key == "eof") break;
    }
  } else if (op == "exit") {
    exitNow(static_cast<int>(num(step, "code")));
  } else if (op == "kill") {
    record(Json{{"kind", "exit"}, {"code", -9}});
    ::kill(::getpid(), SIGKILL);
  } else if (op == "hang") {
    for (;;) ::pause();
  } else if (op == "closeStdout") {
    ::close(1);
  } else if (op == "closeStdin") {
    ::close(0);
    g_eof = true;
  } else if (op == "burst") {
    // count copies of one event line, written in large chunks
    const std::string line = dump(expandJson(step.value("event", Json::object()), cur)) + "\n";
    long count = num(step, "count", 1);
    std::string chunk;
    for (long i = 0; i < count; i++) {
      chunk += line;
      if (chunk.size() >= (64u << 10)) {
        writeAll(1, chunk);
        chunk.clear();
      }
    }
    writeAll(1, chunk);
  } else if (op == "grandchild") {
    long ms = num(step, "ms", 3000);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(0);
      if (g_record >= 0) ::close(g_record);
      struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
      while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
  } else {
    writeAll(2, "fake-agent: unknown op " + op + "\n");
  }
}

void runSteps(const Json& steps, const Current& cur) {
  if (!steps.is_array()) return;
  for (const auto& step : steps) runStep(step, cur);
}

Json loadScript(std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "--fake-script") {
      std::ifstream f(args[i + 1]);
      std::stringstream ss;
      ss << f.rdbuf();
      text = ss.str();
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  if (text.empty()) {
    if (const char* p = std::getenv("FAKE_AGENT_SCRIPT"); p != nullptr && *p != '\0') {
      std::ifstream f(p);
      std::stringstream ss;
      ss << f.rdbuf();
      text = ss.str();
    } else if (const char* j = std::getenv("FAKE_AGENT_SCRIPT_JSON"); j != nullptr) {
      text = j;
    }
  }
  if (text.empty()) return Json::object();
  Json s = Json::parse(text, nullptr, false);
  if (s.is_discarded() || !s.is_object()) {
    writeAll(2, "fake-agent: bad script\n");
    std::_Exit(97);
  }
  return s;
}

std::string argValue(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  g_script = loadScript(args);

  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) g_cwd = cwd;

  std::string recordPath = str(g_script, "record");
  if (recordPath.empty()) {
    if (const char* p = std::getenv("FAKE_AGENT_RECORD")) recordPath = p;
  }
  if (!recordPath.empty()) g_record = ::open(recordPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);

  std::vector<std::string> envNames;
  if (auto it = g_script.find("recordEnv"); it != g_script.end() && it->is_array()) {
    for (const auto& n : *it) {
      if (n.is_string()) envNames.push_back(n.get<std::string>());
    }
  } else if (const char* e = std::getenv("FAKE_AGENT_RECORD_ENV")) {
    std::stringstream ss(e);
    for (std::string n; std::getline(ss, n, ',');) {
      if (!n.empty()) envNames.push_back(n);
    }
  }
  Json env = Json::object();
  for (const auto& n : envNames) {
    const char* v = std::getenv(n.c_str());
    env[n] = v != nullptr ? Json(v) : Json(nullptr);
  }
  record(Json{{"kind", "start"}, {"pid", ::getpid()}, {"args", args}, {"cwd", g_cwd}, {"env", env}});

  g_session = str(g_script, "sessionFile");
  if (g_session.empty()) g_session = argValue(args, "--session");
  if (g_session.empty()) {
    std::string dir = argValue(args, "--session-dir");
    if (!dir.empty()) {
      g_session = dir + "/fake-" + std::to_string(::getpid()) + ".jsonl";
      int fd = ::open(g_session.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }

  Current none;
  runSteps(g_script.value("startup", Json::array()), none);
  for (;;) handleNext();
}
