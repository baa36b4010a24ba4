// Session state: which coding-agent session file continues the conversation of
// each user in each chat. Store is the contract; MemoryStore keeps the entries
// in memory and reports every change through a patch hook (host mode, where
// the desktop app owns persistence); FileStore persists the whole state in one
// JSON file, rewritten atomically on every change (standalone mode).
//
// Thread safety: both stores are safe for concurrent use; each operation holds
// the store's one lock. FileStore holds it during the whole save (including
// the flush to disk), so concurrent SetSession calls are serialised and each
// write contains all earlier changes. MemoryStore calls the hook after
// releasing its lock, on the caller's thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "parleyd/logx/logx.h"

namespace parleyd::state {

inline constexpr int kCurrentVersion = 2;

struct SessionEntry {
  std::string UserID;       // "userId"
  std::string ChatID;       // "chatId"
  std::string SessionPath;  // "sessionPath"; empty: the next turn starts a new session
  base::SysTime UpdatedAt = base::ZeroTime();  // "updatedAt", UTC
};

// user ID, "::", chat ID (no escaping; every entry also carries both IDs).
std::string SessionKey(const std::string& user_id, const std::string& chat_id);

struct RouterState {
  int Version = kCurrentVersion;                  // "version"
  std::map<std::string, SessionEntry> Sessions;  // "sessions", key = SessionKey
};

// Receives a copy of each stored entry.
using PatchHook = std::function<void(const SessionEntry&)>;

class Store {
 public:
  virtual ~Store() = default;
  // The entry of this user and chat; nullopt when there is none.
  virtual base::Result<std::optional<SessionEntry>> GetSession(const base::Ctx& ctx, const std::string& user_id,
                                                               const std::string& chat_id) = 0;
  // A copy of the whole state.
  virtual base::Result<RouterState> Load(const base::Ctx& ctx) = 0;
  // Replaces the whole state.
  virtual base::Error Save(const base::Ctx& ctx, const RouterState& st) = 0;
  // Creates or replaces the entry of entry.UserID and entry.ChatID; UpdatedAt
  // is set to the current time (a value given by the caller is ignored).
  virtual base::Error SetSession(const base::Ctx& ctx, SessionEntry entry) = 0;
};

class MemoryStore : public Store {
 public:
  // UpdatedAt comes from clock (default base::RealTime()).
  explicit MemoryStore(PatchHook hook = nullptr, std::shared_ptr<base::TimeSource> clock = nullptr);

  base::Result<std::optional<SessionEntry>> GetSession(const base::Ctx& ctx, const std::string& user_id,
                                                       const std::string& chat_id) override;
  base::Result<RouterState> Load(const base::Ctx& ctx) override;
  // Replaces the map with st's sessions; the hook is not called.
  base::Error Save(const base::Ctx& ctx, const RouterState& st) override;
  // Never fails; calls the hook (if any) with the stored entry after unlocking.
  base::Error SetSession(const base::Ctx& ctx, SessionEntry entry) override;

  // The map becomes a copy of st's sessions (version ignored); no hook call.
  void Replace(const RouterState& st);

 private:
  std::mutex mu_;
  std::map<std::string, SessionEntry> sessions_;
  PatchHook hook_;
  const std::shared_ptr<base::TimeSource> clock_;
};

// A state file whose content cannot be decoded (truncated, garbage) is not
// fatal: it is logged, moved aside to "<path>.corrupt-<UTC time>" (mode 0600)
// and the store starts empty, saving that empty state at once. Failed reads
// (other than a missing file) and failed SetSession calls are returned and
// logged.
class FileStore : public Store {
 public:
  // Nothing is read until the first operation. log and clock may be null
  // (no logging; base::RealTime()).
  explicit FileStore(std::string path, std::shared_ptr<logx::Logger> log = nullptr,
                     std::shared_ptr<base::TimeSource> clock = nullptr);

  base::Result<std::optional<SessionEntry>> GetSession(const base::Ctx& ctx, const std::string& user_id,
                                                       const std::string& chat_id) override;
  base::Result<RouterState> Load(const base::Ctx& ctx) override;
  // Writes st's sessions as the new version-2 state and fills the cache.
  base::Error Save(const base::Ctx& ctx, const RouterState& st) override;
  base::Error SetSession(const base::Ctx& ctx, SessionEntry entry) override;

  const std::string& path() const { return path_; }

 private:
  base::Error saveLocked();
  // Reads the file into the cache (recovering from a corrupt one).
  base::Error fillLocked();
  base::Result<std::string> moveAsideLocked();

  const std::string path_;
  std::mutex mu_;
  RouterState cache_;
  bool loaded_ = false;
  const std::shared_ptr<logx::Logger> log_;
  const std::shared_ptr<base::TimeSource> clock_;
};

std::shared_ptr<MemoryStore> NewMemoryStore(PatchHook hook = nullptr, std::shared_ptr<base::TimeSource> clock = nullptr);
std::shared_ptr<FileStore> NewFileStore(std::string path, std::shared_ptr<logx::Logger> log = nullptr,
                                        std::shared_ptr<base::TimeSource> clock = nullptr);

// The exact bytes FileStore writes for st: two-space indentation, "version"
// then "sessions", entry members in table order, keys in byte order, and a
// final line feed. Exposed for tests and tools.
std::string EncodeStateFile(const std::map<std::string, SessionEntry>& sessions);
// Reads a state file's content (the version/older-layout rules applied).
base::Result<RouterState> DecodeStateFile(const std::string& path, std::string_view content);

}  // namespace parleyd::state
