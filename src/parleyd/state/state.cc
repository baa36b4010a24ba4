#include "parleyd/state/state.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"

namespace parleyd::state {
namespace {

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

MemoryStore::MemoryStore(PatchHook hook, std::shared_ptr<base::TimeSource> clock)
    : hook_(std::move(hook)), clock_(clock ? std::move(clock) : base::RealTime()) {}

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
  entry.UpdatedAt = clock_->WallNow();
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[SessionKey(entry.UserID, entry.ChatID)] = entry;
  }
  if (hook_) hook_(entry);
  return base::Error();
}

// ---- FileStore ------------------------------------------------------------

FileStore::FileStore(std::string path, std::shared_ptr<logx::Logger> log, std::shared_ptr<base::TimeSource> clock)
    : path_(std::move(path)), log_(logx::OrNop(std::move(log))), clock_(clock ? std::move(clock) : base::RealTime()) {}

base::Error FileStore::fillLocked() {
  auto content = base::ReadFile(path_);
  if (!content.ok()) {
    if (base::IsNotExist(content.error())) {
      cache_ = RouterState{};
      loaded_ = true;
      return base::Error();
    }
    return base::Error::Wrap("read state " + path_, content.error());
  }
  auto st = DecodeStateFile(path_, *content);
  if (st.ok()) {
    cache_ = std::move(*st);
    loaded_ = true;
    return base::Error();
  }
  // Keeping the broken file in place would fail every lookup and store, so
  // every message would start a fresh agent session, forever.
  auto aside = moveAsideLocked();
  if (!aside.ok()) {
    log_->Error("state file unreadable and cannot be moved aside",
                {{"path", path_}, {"error", st.error().message()}, {"move_error", aside.error().message()}});
    return st.error();
  }
  log_->Error("state file unreadable; moved aside, starting with an empty state",
              {{"path", path_}, {"error", st.error().message()}, {"moved_to", *aside}});
  cache_ = RouterState{};
  loaded_ = true;
  if (base::Error err = saveLocked()) log_->Error("save state", {{"path", path_}, {"error", err.message()}});
  return base::Error();
}

base::Result<std::string> FileStore::moveAsideLocked() {
  const std::time_t secs = std::chrono::system_clock::to_time_t(clock_->WallNow());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base_name = path_ + ".corrupt-" + stamp;
  std::string aside = base_name;
  struct stat st {};
  for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) {  // never replace an earlier one
    if (n > 1000) return base::SysError("move aside " + path_, EEXIST);
    aside = base_name + "-" + std::to_string(n);
  }
  if (::rename(path_.c_str(), aside.c_str()) != 0) return base::SysError("rename " + path_ + " " + aside, errno);
  if (::chmod(aside.c_str(), 0600) != 0) return base::SysError("chmod " + aside, errno);
  return aside;
}

base::Result<RouterState> FileStore::Load(const base::Ctx&) {
  std::lock_guard<std::mutex> lock(mu_);
  if (base::Error err = fillLocked()) return err;  // the cache stays as it was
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
    if (!st.ok()) {
      log_->Error("load session state", {{"path", path_}, {"error", st.error().message()}});
      return st.error();
    }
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
  auto fail = [&](const base::Error& err) {
    log_->Error("store session",
                {{"path", path_}, {"user", entry.UserID}, {"chat", entry.ChatID}, {"error", err.message()}});
    return err;
  };
  if (!loaded_) {
    if (base::Error err = fillLocked()) return fail(err);
  }
  entry.UpdatedAt = clock_->WallNow();
  cache_.Sessions[SessionKey(entry.UserID, entry.ChatID)] = entry;
  if (base::Error err = saveLocked()) return fail(err);
  return base::Error();
}

namespace {

// A gateway killed while it wrote the state leaves its temporary file
// (<state file>.<pid>.tmp); each later process has another pid, so without
// this they would pile up. Files of processes that still run are kept.
void RemoveStaleTemps(const std::string& path) {
  const std::string dir = base::DirName(path);
  const std::string prefix = base::BaseName(path) + ".";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - 4) != ".tmp") {
      continue;
    }
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (pid == ::getpid() || pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)::unlink(base::Join(dir, std::string(name)).c_str());
  }
  closedir(d);
}

}  // namespace

base::Error FileStore::saveLocked() {
  base::AtomicWriteOptions opts;
  opts.file_mode = 0600;
  opts.dir_mode = 0700;
  opts.temp_path = path_ + "." + std::to_string(::getpid()) + ".tmp";
  base::Error err = base::WriteFileAtomic(path_, EncodeStateFile(cache_.Sessions), opts);
  if (err) {
    switch (base::FailedStep(err).value_or(base::WriteStep::kWrite)) {
      case base::WriteStep::kCreateDir:
        return base::Error::Wrap("create state dir", err);
      case base::WriteStep::kOpen:
        return base::Error::Wrap("open temp state file", err);
      case base::WriteStep::kWrite:
        return base::Error::Wrap("write temp state", err);
      case base::WriteStep::kSync:
        return base::Error::Wrap("fsync temp state", err);
      case base::WriteStep::kClose:
        return base::Error::Wrap("close temp state", err);
      case base::WriteStep::kRename:
        return base::Error::Wrap("rename temp state", err);
      case base::WriteStep::kSyncDir:
        return base::Error::Wrap("fsync state dir", err);
    }
  }
  cache_.Version = kCurrentVersion;
  RemoveStaleTemps(path_);
  return base::Error();
}

std::shared_ptr<MemoryStore> NewMemoryStore(PatchHook hook, std::shared_ptr<base::TimeSource> clock) {
  return std::make_shared<MemoryStore>(std::move(hook), std::move(clock));
}
std::shared_ptr<FileStore> NewFileStore(std::string path, std::shared_ptr<logx::Logger> log,
                                        std::shared_ptr<base::TimeSource> clock) {
  return std::make_shared<FileStore>(std::move(path), std::move(log), std::move(clock));
}

}  // namespace parleyd::state
