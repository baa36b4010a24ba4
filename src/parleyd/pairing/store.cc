#include "parleyd/pairing/store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"

namespace parleyd::pairing {

using base::Error;
using base::Json;

Error SystemRandomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return Error::New("pairing: random bytes unavailable");
  return Error();
}

namespace {

// len characters of alphabet (at most 256 letters), each from one random
// byte; bytes at or above the largest multiple of the alphabet's size are
// drawn again, so every letter is equally likely.
base::Result<std::string> Draw(std::string_view alphabet, size_t len, const RandomBytes& random) {
  const unsigned n = static_cast<unsigned>(alphabet.size());
  const unsigned limit = 256 - 256 % n;
  std::string out;
  std::vector<uint8_t> buf(len);
  while (out.size() < len) {
    const size_t want = len - out.size();
    if (Error e = random(buf.data(), want)) return e;
    for (size_t i = 0; i < want; i++) {
      if (buf[i] < limit) out.push_back(alphabet[buf[i] % n]);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> NewCode(const RandomBytes& random) { return Draw(kCodeAlphabet, kCodeLength, random); }

base::Result<std::string> DefaultPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error::New("pairing: resolve home dir: $HOME is not set");
  return base::Join(std::string(home), ".orlix", "parleyd", "pairing.json");
}

std::string PathNextTo(const std::string& state_file) { return base::Join(base::DirName(state_file), "pairing.json"); }

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string str(const Json& o, const char* key) {
  const Json* v = base::FindMember(o, key);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) throw std::runtime_error(std::string("member ") + key + " is not a string");
  return v->get<std::string>();
}

base::SysTime when(const Json& o, const char* key) {
  std::string s = str(o, key);
  if (s.empty()) return base::ZeroTime();
  auto t = base::ParseRFC3339(s);
  if (!t.ok()) throw std::runtime_error(std::string("member ") + key + ": " + t.error().message());
  return *t;
}

base::Result<Snapshot> parse(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return Error::New("not a JSON object");
  Snapshot s;
  try {
    for (const char* list : {"pending", "approved"}) {
      const Json* arr = base::FindMember(*doc, list);
      if (arr == nullptr || arr->is_null()) continue;
      if (!arr->is_array()) return Error::New(std::string(list) + " is not a list");
      for (const Json& e : *arr) {
        if (!e.is_object()) return Error::New(std::string(list) + " holds a non-object");
        if (std::string_view(list) == "pending") {
          Pending p{str(e, "code"), str(e, "channel"), str(e, "userId"), str(e, "chatId"), when(e, "requestedAt")};
          if (p.code.empty() || p.channel.empty() || p.user_id.empty()) return Error::New("incomplete pending entry");
          s.pending.push_back(std::move(p));
        } else {
          Approved a{str(e, "channel"), str(e, "userId"), when(e, "approvedAt")};
          if (a.channel.empty() || a.user_id.empty()) return Error::New("incomplete approved entry");
          s.approved.push_back(std::move(a));
        }
      }
    }
  } catch (const std::exception& ex) {
    return Error::New(ex.what());
  }
  return s;
}

std::string encode(const Snapshot& s) {
  base::OJson doc = base::OJson::object();
  base::OJson pending = base::OJson::array();
  for (const Pending& p : s.pending) {
    base::OJson e = base::OJson::object();
    e["code"] = p.code;
    e["channel"] = p.channel;
    e["userId"] = p.user_id;
    e["chatId"] = p.chat_id;
    e["requestedAt"] = base::FormatRFC3339(p.requested_at);
    pending.push_back(std::move(e));
  }
  base::OJson approved = base::OJson::array();
  for (const Approved& a : s.approved) {
    base::OJson e = base::OJson::object();
    e["channel"] = a.channel;
    e["userId"] = a.user_id;
    e["approvedAt"] = base::FormatRFC3339(a.approved_at);
    approved.push_back(std::move(e));
  }
  doc["pending"] = std::move(pending);
  doc["approved"] = std::move(approved);
  return base::EncodeJSON(doc) + "\n";
}

// The exclusive cross-process lock of one store file; released on
// destruction.
class FileLock {
 public:
  static base::Result<FileLock> Acquire(const std::string& store_path) {
    if (Error e = base::MakeDirs(base::DirName(store_path), 0700)) return Error::Wrap("pairing: lock", e);
    const std::string p = store_path + ".lock";
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::New("pairing: lock " + p + ": " + std::strerror(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::New("pairing: lock " + p + ": " + std::strerror(err));
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

Store::Store(std::string path, std::shared_ptr<logx::Logger> log, std::shared_ptr<base::TimeSource> clock,
             RandomBytes random)
    : path_(std::move(path)),
      log_(logx::OrNop(std::move(log))),
      clock_(clock ? std::move(clock) : base::RealTime()),
      random_(random ? std::move(random) : RandomBytes(SystemRandomBytes)) {}

Store::FileID Store::stat() const {
  struct ::stat st {};
  FileID id;
  if (::stat(path_.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

Error Store::loadLocked(bool have_lock) {
  FileID id = stat();
  if (!id.exists) {
    data_ = Snapshot{};
    seen_ = id;
    loaded_ = true;
    return Error();
  }
  auto text = base::ReadFile(path_);
  if (!text.ok()) {
    if (base::IsNotExist(text.error())) {
      data_ = Snapshot{};
      seen_ = FileID{};
      loaded_ = true;
      return Error();
    }
    return Error::Wrap("pairing: read " + path_, text.error());
  }
  auto snap = parse(*text);
  if (snap.ok()) {
    data_ = std::move(*snap);
    seen_ = id;
    loaded_ = true;
    return Error();
  }
  // Set the unreadable file aside under the lock, unless another process
  // replaced it meanwhile.
  std::optional<FileLock> lock;
  if (!have_lock) {
    auto l = FileLock::Acquire(path_);
    if (!l.ok()) return l.error();
    lock.emplace(std::move(*l));
  }
  auto again = base::ReadFile(path_);
  if (again.ok() && *again != *text) return loadLocked(true);
  std::string aside = path_ + ".corrupt-" + std::to_string(clock_->WallNow().time_since_epoch().count());
  while (::access(aside.c_str(), F_OK) == 0) aside += "x";
  data_ = Snapshot{};
  loaded_ = true;
  if (::rename(path_.c_str(), aside.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    if (!(seen_ == id)) {
      log_->Error("pairing store unreadable; no sender is approved by it",
                  {{"path", path_}, {"err", snap.error().message() + "; set aside: " + err}});
    }
    seen_ = id;  // logged once for this content
    return Error::New("pairing: store " + path_ + " is unreadable: " + snap.error().message());
  }
  seen_ = FileID{};
  log_->Error("pairing store unreadable; kept aside and started empty",
              {{"path", path_}, {"keptAs", aside}, {"err", snap.error().message()}});
  return Error();
}

Error Store::refreshLocked(bool have_lock) {
  if (loaded_ && stat() == seen_) return Error();
  return loadLocked(have_lock);
}

void Store::pruneLocked() {
  const base::SysTime now = clock_->WallNow();
  std::erase_if(data_.pending, [&](const Pending& p) { return now - p.requested_at >= kPendingLifetime; });
}

Error Store::writeLocked() {
  if (Error e = base::WriteFileAtomic(path_, encode(data_), 0600, 0700)) {
    return Error::Wrap("pairing: write " + path_, e);
  }
  seen_ = stat();
  return Error();
}

Error Store::mutate(const std::function<Error(bool* changed)>& fn) {
  auto lock = FileLock::Acquire(path_);
  if (!lock.ok()) return lock.error();
  loaded_ = false;  // re-read under the lock: another process may have written
  if (Error e = refreshLocked(true)) return e;
  const size_t before = data_.pending.size();
  pruneLocked();
  bool changed = data_.pending.size() != before;
  if (Error e = fn(&changed)) {
    if (changed) (void)writeLocked();
    return e;
  }
  return changed ? writeLocked() : Error();
}

bool Store::IsApproved(const std::string& channel, const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error e = refreshLocked()) return false;
  return std::any_of(data_.approved.begin(), data_.approved.end(),
                     [&](const Approved& a) { return a.channel == channel && a.user_id == user_id; });
}

base::Result<Store::Outcome> Store::Request(const std::string& channel, const std::string& user_id,
                                            const std::string& chat_id, std::string* code) {
  std::lock_guard<std::mutex> lock(mu_);
  Outcome outcome = Outcome::kPending;
  Error e = mutate([&](bool* changed) -> Error {
    int on_channel = 0;
    for (const Pending& p : data_.pending) {
      if (p.channel != channel) continue;
      if (p.user_id == user_id) {
        outcome = Outcome::kPending;
        return Error();
      }
      on_channel++;
    }
    if (on_channel >= kMaxPendingPerChannel) {
      outcome = Outcome::kLimit;
      return Error();
    }
    std::string fresh;
    for (int attempt = 0;; attempt++) {
      auto c = NewCode(random_);
      if (!c.ok()) return c.error();
      if (std::none_of(data_.pending.begin(), data_.pending.end(), [&](const Pending& p) { return p.code == *c; })) {
        fresh = *c;
        break;
      }
      if (attempt > 16) return Error::New("pairing: no fresh code");
    }
    data_.pending.push_back(Pending{fresh, channel, user_id, chat_id, clock_->WallNow()});
    *changed = true;
    outcome = Outcome::kCreated;
    if (code) *code = fresh;
    return Error();
  });
  if (e) return e;
  return outcome;
}

base::Result<Approved> Store::Approve(const std::string& code) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string want = upper(base::TrimSpace(code));
  Approved result;
  Error e = mutate([&](bool* changed) -> Error {
    auto it = std::find_if(data_.pending.begin(), data_.pending.end(),
                           [&](const Pending& p) { return p.code == want; });
    if (it == data_.pending.end()) return Error::New("pairing code " + base::Quote(code) + " is unknown or expired");
    result = Approved{it->channel, it->user_id, clock_->WallNow()};
    data_.pending.erase(it);
    std::erase_if(data_.approved,
                  [&](const Approved& a) { return a.channel == result.channel && a.user_id == result.user_id; });
    data_.approved.push_back(result);
    *changed = true;
    return Error();
  });
  if (e) return e;
  return result;
}

Error Store::ApproveSender(const std::string& channel, const std::string& user_id) {
  if (channel.empty() || user_id.empty()) return Error::New("pairing: approve needs a channel and a user");
  std::lock_guard<std::mutex> lock(mu_);
  return mutate([&](bool* changed) -> Error {
    for (const Approved& a : data_.approved) {
      if (a.channel == channel && a.user_id == user_id) return Error();
    }
    std::erase_if(data_.pending, [&](const Pending& p) { return p.channel == channel && p.user_id == user_id; });
    data_.approved.push_back(Approved{channel, user_id, clock_->WallNow()});
    *changed = true;
    return Error();
  });
}

Error Store::Revoke(const std::string& channel, const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mu_);
  return mutate([&](bool* changed) -> Error {
    const size_t before = data_.approved.size() + data_.pending.size();
    std::erase_if(data_.approved, [&](const Approved& a) { return a.channel == channel && a.user_id == user_id; });
    std::erase_if(data_.pending, [&](const Pending& p) { return p.channel == channel && p.user_id == user_id; });
    if (data_.approved.size() + data_.pending.size() == before) {
      return Error::New(channel + " " + user_id + " is not approved");
    }
    *changed = true;
    return Error();
  });
}

base::Result<Snapshot> Store::List() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error e = refreshLocked()) return e;
  Snapshot s = data_;
  const base::SysTime now = clock_->WallNow();
  std::erase_if(s.pending, [&](const Pending& p) { return now - p.requested_at >= kPendingLifetime; });
  return s;
}

std::shared_ptr<Store> SharedStore(const std::string& path, std::shared_ptr<logx::Logger> log) {
  static std::mutex mu;
  static auto* stores = new std::map<std::string, std::weak_ptr<Store>>();
  std::lock_guard<std::mutex> lock(mu);
  const std::string key = base::Clean(path);
  if (auto s = (*stores)[key].lock()) return s;
  auto s = std::make_shared<Store>(key, std::move(log));
  (*stores)[key] = s;
  return s;
}

}  // namespace parleyd::pairing
