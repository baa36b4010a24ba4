#include "farhand/pty/pty_methods.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "base/queue.h"
#include "farhand/os/spawn.h"
#include "farhand/protocol/protocol.h"
#include "farhand/server/binding.h"
#include "farhand/server/codec.h"

extern char** environ;

namespace farhand::server {

using base::Error;
using base::Json;
using base::OJson;
using protocol::Errorf;

namespace {

constexpr size_t kReadBuffer = 32 * 1024;
constexpr size_t kOutboxChunks = 32;

uint16_t ClampSize(uint16_t v, uint16_t dflt) {
  if (v == 0) return dflt;
  return std::min<uint16_t>(v, 1000);
}

// The shell's environment: the helper's own, TERM and COLORTERM, then the
// requested entries, which may override anything.
std::vector<std::string> PtyEnvironment(const std::string& term, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  vars["TERM"] = term.empty() ? "xterm-256color" : term;
  vars["COLORTERM"] = "truecolor";
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Opens a pseudo-terminal pair's controlling side and the terminal side's path.
Error OpenPty(base::UniqueFd* master, std::string* slave_path) {
  base::UniqueFd m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!m.valid()) return base::SysError("posix_openpt", errno);
  if (::grantpt(m.get()) != 0) return base::SysError("grantpt", errno);
  if (::unlockpt(m.get()) != 0) return base::SysError("unlockpt", errno);
  char name[128];
  if (int rc = ::ptsname_r(m.get(), name, sizeof name); rc != 0) return base::SysError("ptsname", rc);
  *master = std::move(m);
  *slave_path = name;
  return Error();
}

// Starts program with "-l" as the leader of a new session whose controlling
// terminal (and standard streams) is the terminal at slave_path.
Error StartShell(const std::string& program, const std::string& cwd, const std::string& slave_path,
                 std::vector<std::string> env, pid_t* pid) {
  SpawnSpec spec;
  spec.program = program;
  spec.search_path = true;  // the program is looked up in the helper's PATH
  spec.argv = {program, "-l"};
  spec.env = std::move(env);
  spec.cwd = cwd;
  spec.stdin_path = slave_path;
  spec.stdin_flags = O_RDWR;
  if (int rc = SpawnSession(spec, pid)) return base::SysError("start " + program, rc);
  return Error();
}

Error SetWindowSize(int fd, uint16_t cols, uint16_t rows) {
  struct winsize ws {};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return base::SysError("ioctl TIOCSWINSZ", errno);
  return Error();
}

}  // namespace

struct PtyManager::Session {
  std::string id;
  pid_t pid = -1;

  // The controlling side. Users hold fd_mu shared; Finish closes it holding
  // fd_mu exclusively after waking every user through `wake` and `ctx`.
  std::shared_mutex fd_mu;
  base::UniqueFd master;

  base::BoundedQueue<std::string> outbox{kOutboxChunks};
  std::atomic<int64_t> dropped{0};
  std::atomic<bool> closing{false};
  base::WakeFd wake;  // set when the session is being ended
  base::Ctx ctx;
  base::CancelFunc cancel;

  // Kill and reap exclude each other, so the shell's pid is only signalled
  // while it still names the shell.
  std::mutex proc_mu;
  bool reaped = false;

  std::mutex pump_mu;
  std::condition_variable pump_cv;
  bool pump_done = false;

  // Input waiting for the terminal to take it, in order, each with the
  // pty.write call it answers; written by the reader task when the terminal
  // can take more.
  std::mutex in_mu;
  std::deque<std::pair<std::string, Call>> input;  // guarded by in_mu
  bool input_closed = false;                         // guarded by in_mu
  base::WakeFd input_wake;

  std::promise<void> registered;  // released once the session is in the map
  std::thread reader, pump;
  std::atomic<bool> ended{false};  // the reader task has finished its work

  void Terminate() {
    closing = true;
    wake.Wake();
    cancel();
  }
  void KillShell() {
    std::lock_guard<std::mutex> lock(proc_mu);
    if (!reaped) ::kill(pid, SIGKILL);
  }
};

PtyManager::PtyManager(NotifySink notify) : notify_(std::move(notify)) {}

PtyManager::~PtyManager() {
  CloseAll();
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(all_);
  }
  for (auto& s : all) {
    if (s->reader.joinable()) s->reader.join();
    if (s->pump.joinable()) s->pump.join();
  }
}

void PtyManager::JoinEnded() {
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::stable_partition(all_.begin(), all_.end(), [](const auto& s) { return !s->ended.load(); });
    ended.assign(std::make_move_iterator(it), std::make_move_iterator(all_.end()));
    all_.erase(it, all_.end());
  }
  for (auto& s : ended) {
    s->reader.join();
    s->pump.join();
  }
}

std::shared_ptr<PtyManager::Session> PtyManager::Lookup(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

MethodResult PtyManager::Open(const Json& params) {
  std::string cwd, shell, term;
  std::map<std::string, std::string> env;
  uint16_t cols = 0, rows = 0;
  ParamReader r(params);
  r.String("cwd", &cwd).String("shell", &shell).StringMap("env", &env).Uint16("cols", &cols).Uint16("rows", &rows).String(
      "term", &term);
  if (r.error()) return r.error();
  if (cwd.empty()) return Errorf(protocol::kEINVAL, "cwd is required");
  struct stat sb;
  if (::stat(cwd.c_str(), &sb) != 0) return Errorf(protocol::kENOENT, "cwd not found: " + cwd);
  if (!S_ISDIR(sb.st_mode)) return Errorf(protocol::kEINVAL, "cwd is not a directory: " + cwd);

  JoinEnded();

  std::string program = shell;
  if (program.empty()) {
    const char* sh = ::getenv("SHELL");
    program = (sh && *sh) ? sh : "/bin/sh";
  }
  auto s = std::make_shared<Session>();
  std::tie(s->ctx, s->cancel) = base::WithCancel(base::Background());
  std::string slave_path;
  Error err = OpenPty(&s->master, &slave_path);
  if (!err) err = SetWindowSize(s->master.get(), ClampSize(cols, 80), ClampSize(rows, 24));
  if (!err) err = StartShell(program, cwd, slave_path, PtyEnvironment(term, env), &s->pid);
  if (!err) err = base::SetNonBlocking(s->master.get(), true);
  if (err) {
    if (s->pid > 0) {
      ::kill(s->pid, SIGKILL);
      ::waitpid(s->pid, nullptr, 0);
    }
    return Errorf(protocol::kEIO, "cannot start pty: " + err.message());
  }
  s->id = "pty-" + std::to_string(++next_id_);

  std::shared_future<void> go = s->registered.get_future().share();
  try {
    s->pump = std::thread([this, s] { Pump(s); });
    s->reader = std::thread([this, s, go] {
      go.wait();
      ReadLoop(s);
    });
  } catch (const std::system_error& e) {
    s->outbox.Close();
    if (s->pump.joinable()) s->pump.join();
    ::kill(s->pid, SIGKILL);
    ::waitpid(s->pid, nullptr, 0);
    return Errorf(protocol::kEIO, std::string("cannot start pty: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[s->id] = s;
    all_.push_back(s);
  }
  s->registered.set_value();
  OJson result;
  result["id"] = s->id;
  return result;
}

// Writes queued input while the terminal takes it; answers each pty.write
// whose bytes are all written. Returns false after a write error (answered).
static bool FlushInput(PtyManager::Session* s);

void PtyManager::ReadLoop(const std::shared_ptr<Session>& s) {
  std::string buf(kReadBuffer, '\0');
  Error failure;
  for (;;) {
    bool want_out;
    {
      std::lock_guard<std::mutex> lock(s->in_mu);
      want_out = !s->input.empty();
    }
    pollfd fds[3] = {{s->master.get(), static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                     {s->wake.fd(), POLLIN, 0},
                     {s->input_wake.fd(), POLLIN, 0}};
    int pr = ::poll(fds, 3, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      failure = base::SysError("poll", errno);
      break;
    }
    if (fds[1].revents != 0) break;  // being ended
    if (fds[2].revents != 0) s->input_wake.Clear();
    if (want_out || fds[2].revents != 0) FlushInput(s.get());
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::read(s->master.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // EIO is how the terminal reports that its last user has gone: the
      // plain end of the session's output.
      if (errno != EIO) failure = base::SysError("read " + s->id, errno);
      break;
    }
    if (n == 0) break;
    std::string chunk(buf.data(), static_cast<size_t>(n));
    if (!s->outbox.TryPut(chunk)) {
      // Full: the oldest chunk makes room, so the reader never stalls.
      if (std::optional<std::string> old = s->outbox.TryTake()) {
        s->dropped += static_cast<int64_t>(old->size());
        if (!s->outbox.TryPut(chunk)) s->dropped += static_cast<int64_t>(chunk.size());
      } else {
        s->dropped += static_cast<int64_t>(chunk.size());
      }
    }
  }
  if (failure && !s->closing) {
    OJson p;
    p["id"] = s->id;
    p["message"] = failure.message();
    notify_("pty.error", std::move(p));
  }
  Finish(s);
}

static bool FlushInput(PtyManager::Session* s) {
  for (;;) {
    std::unique_lock<std::mutex> lock(s->in_mu);
    if (s->input.empty()) return true;
    auto& [data, call] = s->input.front();
    ssize_t n = ::write(s->master.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      Call failed = call;
      s->input.pop_front();
      int e = errno;
      lock.unlock();
      failed.Reply(Errorf(protocol::kEIO, "cannot write to pty: " + base::ErrnoText(e)));
      continue;
    }
    data.erase(0, static_cast<size_t>(n));
    if (!data.empty()) continue;
    Call done = call;
    s->input.pop_front();
    lock.unlock();
    done.Reply(OJson::object());
  }
}

void PtyManager::Pump(const std::shared_ptr<Session>& s) {
  for (;;) {
    base::Result<std::string> chunk = s->outbox.Take(base::Background());
    if (!chunk.ok()) break;
    int64_t dropped = s->dropped.exchange(0);
    OJson p;
    p["id"] = s->id;
    p["dataB64"] = Base64Encode(*chunk);
    if (dropped > 0) p["dropped"] = dropped;
    notify_("pty.data", std::move(p));
  }
  {
    std::lock_guard<std::mutex> lock(s->pump_mu);
    s->pump_done = true;
  }
  s->pump_cv.notify_all();
}

void PtyManager::Finish(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(s->id);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  s->outbox.Close();
  // Input that was never taken is answered as failed.
  std::deque<std::pair<std::string, Call>> unwritten;
  {
    std::lock_guard<std::mutex> lock(s->in_mu);
    s->input_closed = true;
    unwritten.swap(s->input);
  }
  for (auto& [data, call] : unwritten) call.Reply(Errorf(protocol::kEIO, "cannot write to pty: file already closed"));
  // Close the terminal: writers are woken first, and a shell that is still
  // running sees its terminal hang up.
  s->wake.Wake();
  s->cancel();
  {
    std::unique_lock<std::shared_mutex> lock(s->fd_mu);
    s->master.Reset();
  }
  // Every queued chunk goes out before the exit notification.
  {
    std::unique_lock<std::mutex> lock(s->pump_mu);
    s->pump_cv.wait(lock, [&] { return s->pump_done; });
  }
  int exit_code = -1;
  siginfo_t info{};
  int wr;
  do {
    wr = ::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT);
  } while (wr != 0 && errno == EINTR);
  {
    std::lock_guard<std::mutex> lock(s->proc_mu);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(s->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    s->reaped = true;
    if (r == s->pid && WIFEXITED(status)) exit_code = WEXITSTATUS(status);
  }
  OJson p;
  p["id"] = s->id;
  p["exitCode"] = exit_code;
  notify_("pty.exit", std::move(p));
  s->ended = true;
}

void PtyManager::Write(const Json& params, const Call& call) {
  std::string id, data_b64;
  ParamReader r(params);
  r.String("id", &id).String("dataB64", &data_b64);
  if (r.error()) return call.Reply(r.error());
  std::shared_ptr<Session> s = Lookup(id);
  if (!s) return call.Reply(Errorf(protocol::kENOENT, "unknown pty: " + id));
  std::optional<std::string> data = Base64Decode(data_b64);
  if (!data) return call.Reply(Errorf(protocol::kEINVAL, "dataB64 is not base64"));
  {
    std::lock_guard<std::mutex> lock(s->in_mu);
    if (s->input_closed) return call.Reply(Errorf(protocol::kEIO, "cannot write to pty: file already closed"));
    s->input.emplace_back(std::move(*data), call);
  }
  // The reader task writes whatever the terminal takes without waiting and
  // answers each call once all of its bytes are written; a shell that reads
  // nothing holds no thread.
  s->input_wake.Wake();
}

MethodResult PtyManager::Resize(const Json& params) {
  std::string id;
  uint16_t cols = 0, rows = 0;
  ParamReader r(params);
  r.String("id", &id).Uint16("cols", &cols).Uint16("rows", &rows);
  if (r.error()) return r.error();
  std::shared_ptr<Session> s = Lookup(id);
  if (!s) return Errorf(protocol::kENOENT, "unknown pty: " + id);
  std::shared_lock<std::shared_mutex> lock(s->fd_mu);
  if (!s->master.valid()) return Errorf(protocol::kEIO, "cannot resize pty: file already closed");
  if (Error err = SetWindowSize(s->master.get(), ClampSize(cols, 80), ClampSize(rows, 24))) {
    return Errorf(protocol::kEIO, "cannot resize pty: " + err.message());
  }
  return OJson::object();
}

MethodResult PtyManager::Close(const Json& params) {
  std::string id;
  ParamReader r(params);
  r.String("id", &id);
  if (r.error()) return r.error();
  std::shared_ptr<Session> s = Lookup(id);
  if (!s) return Errorf(protocol::kENOENT, "unknown pty: " + id);
  s->Terminate();
  return OJson::object();
}

MethodResult PtyManager::List(const Json& params) {
  if (Error err = RequireObjectOrAbsent(params)) return err;
  std::vector<std::pair<uint64_t, OJson>> items;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, s] : sessions_) {
      OJson item;
      item["id"] = id;
      item["pid"] = s->pid;
      items.emplace_back(std::stoull(id.substr(4)), std::move(item));
    }
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  OJson result;
  result["sessions"] = OJson::array();
  for (auto& it : items) result["sessions"].push_back(std::move(it.second));
  return result;
}

void PtyManager::CloseAll() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& s : all_) {
      if (!s->ended) live.push_back(s);
    }
  }
  for (auto& s : live) {
    s->Terminate();
    s->KillShell();
  }
}

std::shared_ptr<PtyManager> RegisterPtyMethods(MethodTable& table, NotifySink notify) {
  auto m = std::make_shared<PtyManager>(std::move(notify));
  table["pty.open"] = Simple([m](const Json& p) { return m->Open(p); });
  table["pty.write"] = Async([m](const Json& p, const Call& c) { m->Write(p, c); }, Dispatch::kInline);
  table["pty.resize"] = Simple([m](const Json& p) { return m->Resize(p); }, Dispatch::kInline);
  table["pty.close"] = Simple([m](const Json& p) { return m->Close(p); }, Dispatch::kInline);
  table["pty.list"] = Simple([m](const Json& p) { return m->List(p); }, Dispatch::kInline);
  return m;
}

}  // namespace farhand::server
