#include "parleyd/transport/wechat/state.h"

#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"

namespace parleyd::wechat {

namespace {

using base::Error;

constexpr base::JsonOptions kJSON{.html_safe = true};

void appendMember(std::string& out, const char* indent, std::string_view key, const std::string& value, bool last) {
  out += indent;
  base::AppendJSONString(out, key, kJSON);
  out += ": ";
  base::AppendJSONString(out, value, kJSON);
  out += last ? "\n" : ",\n";
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Clean(path);
  return base::Clean(abs.string());
}

// Stores keep no strong reference here: a path nobody holds is read afresh
// by the next Open.
std::mutex& registryMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::weak_ptr<stateStore>>& registry() {
  static auto* m = new std::map<std::string, std::weak_ptr<stateStore>>;
  return *m;
}

}  // namespace

std::string EncodeState(const State& st) {
  std::string out = "{\n  \"version\": 1,\n  \"credentials\": {\n";
  appendMember(out, "    ", "bot_token", st.Credentials.bot_token, false);
  appendMember(out, "    ", "ilink_bot_id", st.Credentials.ilink_bot_id, false);
  appendMember(out, "    ", "ilink_user_id", st.Credentials.ilink_user_id, false);
  appendMember(out, "    ", "base_url", st.Credentials.base_url, true);
  out += "  },\n  \"get_updates_buf\": ";
  base::AppendJSONString(out, st.GetUpdatesBuf, kJSON);
  out += ",\n  \"context_tokens\": ";
  if (st.ContextTokens.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    size_t i = 0;
    for (const auto& [peer, token] : st.ContextTokens) {  // std::map: byte order
      appendMember(out, "    ", peer, token, ++i == st.ContextTokens.size());
    }
    out += "  }";
  }
  if (!st.HandledInBatch.empty()) {
    out += ",\n  \"handled_in_batch\": [\n";
    for (size_t i = 0; i < st.HandledInBatch.size(); i++) {
      out += "    ";
      base::AppendJSONString(out, st.HandledInBatch[i], kJSON);
      out += i + 1 == st.HandledInBatch.size() ? "\n" : ",\n";
    }
    out += "  ]";
  }
  out += "\n}\n";
  return out;
}

base::Result<State> DecodeState(const std::string& path, std::string_view content) {
  auto fail = [&](const Error& cause) { return Error::Wrap("wechat: parse state " + path, cause); };
  auto parsed = base::ParseJSON(content);
  if (!parsed.ok()) return fail(parsed.error());
  State st;
  const base::Json& j = *parsed;
  if (j.is_null()) return st;
  if (!j.is_object()) return fail(Error::New("the state must be a JSON object"));
  int64_t version = 1;
  if (Error e = base::GetInt64(j, "version", &version)) return fail(e);
  const base::Json* creds = nullptr;
  if (Error e = base::GetObject(j, "credentials", &creds)) return fail(e);
  if (creds) {
    if (Error e = base::GetString(*creds, "bot_token", &st.Credentials.bot_token)) return fail(e);
    if (Error e = base::GetString(*creds, "ilink_bot_id", &st.Credentials.ilink_bot_id)) return fail(e);
    if (Error e = base::GetString(*creds, "ilink_user_id", &st.Credentials.ilink_user_id)) return fail(e);
    if (Error e = base::GetString(*creds, "base_url", &st.Credentials.base_url)) return fail(e);
  }
  if (Error e = base::GetString(j, "get_updates_buf", &st.GetUpdatesBuf)) return fail(e);
  if (Error e = base::GetStringMap(j, "context_tokens", &st.ContextTokens)) return fail(e);
  if (Error e = base::GetStringList(j, "handled_in_batch", &st.HandledInBatch)) return fail(e);
  st.Version = 1;  // any other value is read as 1
  return st;
}

const Error& ErrStateSuperseded() {
  static const Error err =
      Error::New("wechat: state was cleared or bound to another account since this writer opened it");
  return err;
}

base::Result<std::shared_ptr<stateStore>> stateStore::Open(const std::string& path) {
  const std::string key = absolutePath(path);
  std::lock_guard<std::mutex> lock(registryMu());
  auto& reg = registry();
  if (auto it = reg.find(key); it != reg.end()) {
    if (auto live = it->second.lock()) return live;
  }
  std::shared_ptr<stateStore> store(new stateStore(path));
  if (Error e = store->load()) return e;
  // Drop entries of stores that are gone, so the map stays as small as the
  // set of paths in use.
  for (auto it = reg.begin(); it != reg.end();) it = it->second.expired() ? reg.erase(it) : std::next(it);
  reg[key] = store;
  return store;
}

Error stateStore::load() {
  auto content = base::ReadFile(path_);
  if (!content.ok()) {
    if (base::IsNotExist(content.error())) return Error();
    return Error::Wrap("wechat: read state " + path_, content.error());
  }
  auto st = DecodeState(path_, *content);
  if (!st.ok()) return st.error();
  cache_ = std::move(*st);
  return Error();
}

bool stateStore::HasCredentials() const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto& c = cache_.Credentials;
  return !c.bot_token.empty() && !c.ilink_bot_id.empty() && !c.base_url.empty();
}

ilink::Credentials stateStore::Credentials() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_.Credentials;
}

std::string stateStore::Cursor() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_.GetUpdatesBuf;
}

std::string stateStore::ContextToken(const std::string& peer) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cache_.ContextTokens.find(peer);
  return it == cache_.ContextTokens.end() ? std::string() : it->second;
}

uint64_t stateStore::Generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

std::pair<ilink::Credentials, uint64_t> stateStore::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {cache_.Credentials, generation_};
}

Error stateStore::SetCredentials(const ilink::Credentials& creds) {
  std::lock_guard<std::mutex> lock(mu_);
  cache_.Credentials = creds;
  cache_.GetUpdatesBuf.clear();
  cache_.ContextTokens.clear();
  cache_.HandledInBatch.clear();
  generation_++;
  return saveLocked();
}

Error stateStore::SetCursor(const std::string& cursor, uint64_t gen) {
  std::lock_guard<std::mutex> lock(mu_);
  if (gen != generation_) return ErrStateSuperseded();
  if (cache_.GetUpdatesBuf == cursor) return Error();
  cache_.GetUpdatesBuf = cursor;
  return saveLocked();
}

std::vector<std::string> stateStore::HandledInBatch() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_.HandledInBatch;
}

Error stateStore::MarkHandled(const std::string& message_id, uint64_t gen) {
  std::lock_guard<std::mutex> lock(mu_);
  if (gen != generation_) return ErrStateSuperseded();
  auto& ids = cache_.HandledInBatch;
  ids.push_back(message_id);
  if (ids.size() > kMaxHandledInBatch) ids.erase(ids.begin(), ids.begin() + (ids.size() - kMaxHandledInBatch));
  return saveLocked();
}

Error stateStore::FinishBatch(const std::string& cursor, uint64_t gen) {
  std::lock_guard<std::mutex> lock(mu_);
  if (gen != generation_) return ErrStateSuperseded();
  bool changed = !cache_.HandledInBatch.empty();
  cache_.HandledInBatch.clear();
  if (!cursor.empty() && cache_.GetUpdatesBuf != cursor) {
    cache_.GetUpdatesBuf = cursor;
    changed = true;
  }
  return changed ? saveLocked() : Error();
}

Error stateStore::SetContextToken(const std::string& peer, const std::string& token, uint64_t gen) {
  if (peer.empty() || token.empty()) return Error();
  std::lock_guard<std::mutex> lock(mu_);
  if (gen != generation_) return ErrStateSuperseded();
  auto it = cache_.ContextTokens.find(peer);
  if (it != cache_.ContextTokens.end() && it->second == token) return Error();
  cache_.ContextTokens[peer] = token;
  return saveLocked();
}

Error stateStore::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  cache_ = State{};
  generation_++;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error::New("wechat: remove state " + path_ + ": " + ec.message());
  }
  return Error();
}

std::string stateStore::tempPath() const { return path_ + "." + std::to_string(::getpid()) + ".tmp"; }

Error stateStore::saveLocked() {
  cache_.Version = 1;
  base::AtomicWriteOptions opts;
  opts.file_mode = 0600;
  opts.dir_mode = 0700;
  opts.temp_path = tempPath();
  Error e = base::WriteFileAtomic(path_, EncodeState(cache_), opts);
  if (!e) return Error();
  switch (base::FailedStep(e).value_or(base::WriteStep::kWrite)) {
    case base::WriteStep::kCreateDir: return Error::Wrap("wechat: create state dir", e);
    case base::WriteStep::kOpen: return Error::Wrap("wechat: open temp state", e);
    case base::WriteStep::kWrite: return Error::Wrap("wechat: write temp state", e);
    case base::WriteStep::kSync: return Error::Wrap("wechat: fsync temp state", e);
    case base::WriteStep::kClose: return Error::Wrap("wechat: close temp state", e);
    case base::WriteStep::kRename: return Error::Wrap("wechat: rename state", e);
    case base::WriteStep::kSyncDir: return Error::Wrap("wechat: fsync state dir", e);
  }
  return Error::Wrap("wechat: write temp state", e);
}

}  // namespace parleyd::wechat
