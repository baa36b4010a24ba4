// The pairing store: pairing.json (mode 0600, replaced atomically) holds the
// pending pairing requests (code, channel, user, chat, time) and the senders
// the owner approved (channel, user, time). The running gateway adds
// requests; `parleyd pairing approve|revoke` changes approvals; both go
// through this class, which serialises read-modify-write across processes
// with an exclusive lock on "pairing.json.lock" and re-reads the file
// whenever it changed on disk (identity, size or modification time), so a
// running gateway sees approvals and revocations at once.
//
// A pending request expires after one hour; at most three are pending per
// channel. A store file that cannot be read as a pairing store is renamed
// aside ("pairing.json.corrupt-<time>", never overwritten), logged once, and
// the store starts empty: nobody is approved by what it held.
//
// Codes are 8 characters from "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" drawn from
// the system's CSPRNG (OpenSSL RAND_bytes) by rejection sampling.
//
// Thread safety: every operation takes the store's mutex; several processes
// may use one file at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "parleyd/logx/logx.h"

namespace parleyd::pairing {

inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t kCodeLength = 8;
inline constexpr int kMaxPendingPerChannel = 3;
inline constexpr std::chrono::hours kPendingLifetime{1};

struct Pending {
  std::string code;
  std::string channel;
  std::string user_id;
  std::string chat_id;
  base::SysTime requested_at{};
};

struct Approved {
  std::string channel;
  std::string user_id;
  base::SysTime approved_at{};
};

struct Snapshot {
  std::vector<Pending> pending;  // unexpired only
  std::vector<Approved> approved;
};

// Random bytes for codes; the default is RAND_bytes.
using RandomBytes = std::function<base::Error(uint8_t* out, size_t n)>;
base::Error SystemRandomBytes(uint8_t* out, size_t n);

// A fresh code: kCodeLength characters of kCodeAlphabet, each drawn without
// bias (bytes at or above the largest multiple of the alphabet's size are
// drawn again).
base::Result<std::string> NewCode(const RandomBytes& random = SystemRandomBytes);

// $HOME/.orlix/parleyd/pairing.json
base::Result<std::string> DefaultPath();
// pairing.json in the directory of the given state file.
std::string PathNextTo(const std::string& state_file);

class Store {
 public:
  explicit Store(std::string path, std::shared_ptr<logx::Logger> log = nullptr,
                 std::shared_ptr<base::TimeSource> clock = nullptr, RandomBytes random = SystemRandomBytes);

  const std::string& path() const { return path_; }

  // True when the owner approved this sender on this channel.
  bool IsApproved(const std::string& channel, const std::string& user_id);

  enum class Outcome {
    kCreated,  // a new request; *code holds its code
    kPending,  // the sender already has an unexpired request
    kLimit,    // the channel has kMaxPendingPerChannel pending requests
  };
  // Records a pairing request for a sender (errors: the file could not be
  // read or written).
  base::Result<Outcome> Request(const std::string& channel, const std::string& user_id, const std::string& chat_id,
                                std::string* code);

  // Approves the sender of an unexpired request (the code is compared
  // without regard to letter case). Unknown or expired: an error naming it.
  base::Result<Approved> Approve(const std::string& code);
  // Approves a sender directly (a channel's owner learned at binding).
  base::Error ApproveSender(const std::string& channel, const std::string& user_id);
  // Removes an approval (and the sender's pending request). Not approved: an
  // error naming the sender.
  base::Error Revoke(const std::string& channel, const std::string& user_id);

  base::Result<Snapshot> List();

 private:
  struct FileID {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0;
    bool exists = false;
    bool operator==(const FileID&) const = default;
  };
  // Brings data_ up to date with the file (under mu_).
  // have_lock: the cross-process lock is already held.
  base::Error refreshLocked(bool have_lock = false);
  base::Error loadLocked(bool have_lock);
  base::Error writeLocked();
  // Runs fn between a fresh read and a write, under the cross-process lock.
  base::Error mutate(const std::function<base::Error(bool* changed)>& fn);
  void pruneLocked();
  FileID stat() const;

  const std::string path_;
  const std::shared_ptr<logx::Logger> log_;
  const std::shared_ptr<base::TimeSource> clock_;
  const RandomBytes random_;
  std::mutex mu_;
  Snapshot data_;
  FileID seen_;
  bool loaded_ = false;
};

// One Store per path in this process (host rebuilds and the standalone
// gateway share it).
std::shared_ptr<Store> SharedStore(const std::string& path, std::shared_ptr<logx::Logger> log);

}  // namespace parleyd::pairing
