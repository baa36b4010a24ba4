// The WeChat state file: the iLink credentials, the update cursor and the
// per-peer context tokens of the bound account, kept in one small JSON file
// written atomically (0600, directory 0700; a temporary "<path>.<pid>.tmp"
// renamed over the file).
//
// There is one stateStore per state path in the process: Open hands every
// caller (the transport, the bind coordinator, the developer commands) the
// same object while any of them holds it, so their writes are serialised and
// each save contains every change before it. The store has a generation that
// SetCredentials and Clear advance. A writer that must not outlive the
// account it was made for (the transport) takes the generation when it opens
// the store and passes it to SetCursor / SetContextToken; once the account
// has been cleared or replaced those writes are refused with
// ErrStateSuperseded() and nothing is saved, so a transport started before a
// logout can never write the old credentials back.
//
// Thread safety: every operation takes the store's mutex; the save (with its
// disk flush) happens under it. Open is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parleyd/ilink/types.h"

namespace parleyd::wechat {

// The file's content.
struct State {
  int Version = 1;
  ilink::Credentials Credentials;
  std::string GetUpdatesBuf;
  std::map<std::string, std::string> ContextTokens;  // peer -> latest token
  // IDs of the messages of the current batch (the one answered to
  // GetUpdatesBuf) that were already handled, oldest first: a batch cut short
  // by a stop is answered again from the same cursor, and these are skipped.
  // Empty once the batch is finished.
  std::vector<std::string> HandledInBatch;
};

// The exact bytes of the file for st: two-space indentation, members in the
// order version, credentials, get_updates_buf, context_tokens (keys sorted),
// then "handled_in_batch" only when it is not empty; version always 1, and a
// final line feed.
std::string EncodeState(const State& st);
// Reads the file's content; "wechat: parse state <path>: ..." when it is not
// a JSON object of that shape. A missing or null "context_tokens" is empty.
base::Result<State> DecodeState(const std::string& path, std::string_view content);

// "wechat: state was cleared or bound to another account since this writer
// opened it": a generation-checked write after Clear or SetCredentials.
const base::Error& ErrStateSuperseded();

inline constexpr size_t kMaxHandledInBatch = 1024;

class stateStore {
 public:
  // The process's store for path (made absolute and cleaned), reading the
  // file when no store for it is open: "wechat: read state <path>: ..." for
  // a read error other than absence, "wechat: parse state <path>: ..." for
  // invalid content. A missing file is an empty state. Nothing is written.
  static base::Result<std::shared_ptr<stateStore>> Open(const std::string& path);

  stateStore(const stateStore&) = delete;
  stateStore& operator=(const stateStore&) = delete;

  const std::string& path() const { return path_; }

  // True when bot token, bot ID and base URL are all set (user ID may be empty).
  bool HasCredentials() const;
  ilink::Credentials Credentials() const;
  std::string Cursor() const;
  std::string ContextToken(const std::string& peer) const;
  uint64_t Generation() const;
  // Credentials and generation read together, for a writer that starts now.
  std::pair<ilink::Credentials, uint64_t> Snapshot() const;

  // Replaces the credentials, clears the cursor and every context token,
  // advances the generation and saves.
  base::Error SetCredentials(const ilink::Credentials& creds);
  // Saves only when the cursor changes; ErrStateSuperseded() when gen is no
  // longer current.
  base::Error SetCursor(const std::string& cursor, uint64_t gen);
  // The IDs of the current batch's messages handled so far.
  std::vector<std::string> HandledInBatch() const;
  // Records that the message was handled (saved at once), so that a batch
  // answered again after a stop does not deliver it twice. At most
  // kMaxHandledInBatch IDs are kept. ErrStateSuperseded() when gen is no
  // longer current.
  base::Error MarkHandled(const std::string& message_id, uint64_t gen);
  // The whole batch was handled: the cursor moves on (when non-empty) and
  // the handled IDs are dropped; saves only when something changes.
  base::Error FinishBatch(const std::string& cursor, uint64_t gen);
  // Nothing when peer or token is empty or the token is unchanged; else
  // stores and saves. ErrStateSuperseded() when gen is no longer current.
  base::Error SetContextToken(const std::string& peer, const std::string& token, uint64_t gen);
  // Resets to an empty state, advances the generation and deletes the file
  // (a missing file is fine): "wechat: remove state <path>: ...".
  base::Error Clear();

  // The temporary file a save writes: "<path>.<pid>.tmp".
  std::string tempPath() const;

 private:
  explicit stateStore(std::string path) : path_(std::move(path)) {}
  base::Error load();
  base::Error saveLocked();

  const std::string path_;
  mutable std::mutex mu_;
  State cache_;
  uint64_t generation_ = 1;
};

}  // namespace parleyd::wechat
