#include "parleyd/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/json.h"

namespace parleyd::state {
namespace {

base::SysTime utcNow(const NowFunc& now) { return now ? now() : std::chrono::system_clock::now(); }

// Reads the whole file; nullopt when it does not exist.
base::Result<std::optional<std::string>> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::SysError("open " + path, errno);
  }
  base::UniqueFd owned(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

base::Error decodeEntry(const base::Json& v, SessionEntry* e) {
  if (v.is_null()) return base::Error();
  if (!v.is_object()) return base::Error::New("json: cannot unmarshal " + std::string(v.type_name()) +
                                              " into a session entry");
  if (auto err = base::GetString(v, "userId", &e->UserID)) return err;
  if (auto err = base::GetString(v, "chatId", &e->ChatID)) return err;
  if (auto err = base::GetString(v, "sessionPath", &e->SessionPath)) return err;
  std::string ts;
  if (auto err = base::GetString(v, "updatedAt", &ts)) return err;
  if (!ts.empty()) {
    auto t = base::ParseRFC3339(ts);
    if (!t.ok()) return t.error();
    e->UpdatedAt = *t;
  }
  return base::Error();
}

void appendIndentedEntry(std::string& out, const std::string& key, const SessionEntry& e) {
  base::JsonOptions opts{.html_safe = true};
  out += "    ";
  base::AppendJSONString(out, key, opts);
  out += ": {\n      \"userId\": ";
  base::AppendJSONString(out, e.UserID, opts);
  out += ",\n      \"chatId\": ";
  base::AppendJSONString(out, e.ChatID, opts);
  out += ",\n      \"sessionPath\": ";
  base::AppendJSONString(out, e.SessionPath, opts);
  out += ",\n      \"updatedAt\": ";
  base::AppendJSONString(out, base::FormatRFC3339(e.UpdatedAt), opts);
  out += "\n    }";
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string SessionKey(const std::string& user_id, const std::string& chat_id) { return user_id + "::" + chat_id; }

std::string EncodeStateFile(const std::map<std::string, SessionEntry>& sessions) {
  std::string out = "{\n  \"version\": " + std::to_string(kCurrentVersion) + ",\n  \"sessions\": ";
  if (sessions.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    bool first = true;
    for (const auto& [key, e] : sessions) {  // std::map: ascending byte order
      if (!first) out += ",\n";
      first = false;
      appendIndentedEntry(out, key, e);
    }
    out += "\n  }";
  }
  out += "\n}\n";
  return out;
}

base::Result<RouterState> DecodeStateFile(const std::string& path, std::string_view content) {
  auto parsed = base::ParseJSON(content);
  if (parsed.ok() && parsed->is_object()) {
    int version = 0;
    if (!base::GetInt(*parsed, "version", &version) && version != 0 && version < kCurrentVersion) {
      return RouterState{};  // older layout: its entries are dropped
    }
  }
  auto fail = [&](const base::Error& cause) { return base::Error::Wrap("parse state " + path, cause); };
  if (!parsed.ok()) return fail(parsed.error());
  RouterState st;
  st.Version = 0;
  const base::Json& doc = *parsed;
  if (doc.is_null()) return st;
  if (!doc.is_object()) {
    return fail(base::Error::New("json: cannot unmarshal " + std::string(doc.type_name()) + " into the state"));
  }
  if (auto err = base::GetInt(doc, "version", &st.Version)) return fail(err);
  if (const base::Json* sessions = base::FindMember(doc, "sessions"); sessions && !sessions->is_null()) {
    if (!sessions->is_object()) {
      return fail(base::Error::New("json: cannot unmarshal " + std::string(sessions->type_name()) +
                                   " into the sessions map"));
    }
    for (const auto& [key, v] : sessions->items()) {
      SessionEntry e;
      if (auto err = decodeEntry(v, &e)) return fail(err);
      st.Sessions[key] = std::move(e);
    }
  }
  return st;
}

// ---- MemoryStore ----------------------------------------------------------

MemoryStore::MemoryStore(PatchHook hook) : hook_(std::move(hook)) {}

base::Result<std::optional<SessionEntry>> MemoryStore::GetSession(const base::Ctx&, const std::string& user_id,
                                                                  const std::string& chat_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(SessionKey(user_id, chat_id));
  if (it == sessions_.end()) return std::optional<SessionEntry>();
  return std::optional<SessionEntry>(it->second);
}

base::Result<RouterState> MemoryStore::Load(const base::Ctx&) {
  std::lock_guard<std::mutex> lock(mu_);
  RouterState st;
  st.Sessions = sessions_;
  return st;
}

base::Error MemoryStore::Save(const base::Ctx&, const RouterState& st) {
  Replace(st);
  return base::Error();
}

void MemoryStore::Replace(const RouterState& st) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_ = st.Sessions;
}

base::Error MemoryStore::SetSession(const base::Ctx&, SessionEntry entry) {
  entry.UpdatedAt = utcNow(now_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[SessionKey(entry.UserID, entry.ChatID)] = entry;
  }
  if (hook_) hook_(entry);
  return base::Error();
}

// ---- FileStore ------------------------------------------------------------

FileStore::FileStore(std::string path) : path_(std::move(path)) {}

namespace {
base::Result<RouterState> readStateFile(const std::string& path) {
  auto content = readWhole(path);
  if (!content.ok()) return base::Error::Wrap("read state " + path, content.error());
  if (!content->has_value()) return RouterState{};
  return DecodeStateFile(path, **content);
}
}  // namespace

base::Result<RouterState> FileStore::Load(const base::Ctx&) {
  std::lock_guard<std::mutex> lock(mu_);
  auto st = readStateFile(path_);
  if (!st.ok()) return st.error();
  cache_ = std::move(*st);
  loaded_ = true;
  return cache_;
}

base::Result<std::optional<SessionEntry>> FileStore::GetSession(const base::Ctx& ctx, const std::string& user_id,
                                                                const std::string& chat_id) {
  bool loaded;
  {
    std::lock_guard<std::mutex> lock(mu_);
    loaded = loaded_;
  }
  if (!loaded) {
    auto st = Load(ctx);
    if (!st.ok()) return st.error();
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cache_.Sessions.find(SessionKey(user_id, chat_id));
  if (it == cache_.Sessions.end()) return std::optional<SessionEntry>();
  return std::optional<SessionEntry>(it->second);
}

base::Error FileStore::Save(const base::Ctx&, const RouterState& st) {
  std::lock_guard<std::mutex> lock(mu_);
  cache_.Sessions = st.Sessions;
  loaded_ = true;
  return saveLocked();
}

base::Error FileStore::SetSession(const base::Ctx&, SessionEntry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!loaded_) {
    auto st = readStateFile(path_);
    if (!st.ok()) return st.error();
    cache_ = std::move(*st);
    loaded_ = true;
  }
  entry.UpdatedAt = utcNow(now_);
  cache_.Sessions[SessionKey(entry.UserID, entry.ChatID)] = std::move(entry);
  return saveLocked();
}

base::Error FileStore::saveLocked() {
  if (auto err = base::MakeDirs(dirOf(path_), 0700)) return base::Error::Wrap("create state dir", err);
  const std::string data = EncodeStateFile(cache_.Sessions);
  const std::string tmp = path_ + "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::Wrap("open temp state file", base::SysError("open " + tmp, errno));
  auto abandon = [&](const char* step, const base::Error& cause) {
    ::unlink(tmp.c_str());
    return base::Error::Wrap(step, cause);
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return abandon("write temp state", base::SysError("write " + tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return abandon("fsync temp state", base::SysError("sync " + tmp, e));
  }
  if (::close(fd) != 0) return abandon("close temp state", base::SysError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return abandon("rename temp state", base::SysError("rename " + tmp + " " + path_, errno));
  }
  cache_.Version = kCurrentVersion;
  return base::Error();
}

std::shared_ptr<MemoryStore> NewMemoryStore(PatchHook hook) { return std::make_shared<MemoryStore>(std::move(hook)); }
std::shared_ptr<FileStore> NewFileStore(std::string path) { return std::make_shared<FileStore>(std::move(path)); }

}  // namespace parleyd::state
