// The Messages database reader of the iMessage transport: a read-only SQLite
// connection to chat.db (opened by URI, with a 5 s busy timeout) and the
// queries the transport runs on it: the newest message row ID, the newest
// rows' dates (to place the cursor at start), the messages after a cursor
// (with their sender handle and chat), and the attachments of one message.
// Every query is a prepared statement with bound parameters.
//
// A connection belongs to a context: once the context ends, or Interrupt is
// called, a running statement stops at its next step (sqlite3_interrupt and a
// progress check) and a wait for a locked database gives up at once.
//
// Thread safety: a MessagesDB and its MessageRows are used by one thread (the
// one that opened it), except Interrupt, which may be called from any thread
// while the object lives.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace parleyd::imessage {

// "%" -> "%25", "?" -> "%3f", "#" -> "%23", so that the path survives inside
// a "file:" URI.
std::string EscapeDSNPath(std::string_view path);
// "file:" + the escaped path + "?mode=ro&immutable=0&_pragma=busy_timeout(5000)"
std::string DatabaseURI(std::string_view path);

// Messages stores times as nanoseconds since 2001-01-01 00:00:00 UTC.
base::SysTime AppleTimestampToTime(int64_t date);
// The inverse, for times after 2001 (earlier times give 0).
int64_t TimeToAppleTimestamp(base::SysTime t);

// One row of the poll query.
struct MessageRow {
  int64_t RowID = 0;
  std::string GUID;
  std::optional<std::string> Text;  // nullopt: NULL
  std::string AttributedBody;       // empty when NULL
  int64_t Date = 0;
  int64_t IsFromMe = 0;
  std::string Handle;    // h.id
  std::string ChatGUID;  // c.guid
  // Non-zero for tapbacks and other reactions (2000-3007 and others): rows
  // that refer to another message instead of being one. NULL reads as 0.
  int64_t AssociatedMessageType = 0;
  // Non-zero for group events (members, names, ...). NULL reads as 0.
  int64_t ItemType = 0;
  // A real message, as opposed to a reaction or group event.
  bool IsMessage() const { return AssociatedMessageType == 0 && ItemType == 0; }
  std::string Service;        // m.service ("iMessage", "SMS", ...; "" when NULL)
  std::string HandleService;  // h.service ("" when NULL)
};

// attachment.transfer_state of a transfer that has finished (the file is
// complete on disk); smaller values are transfers under way.
inline constexpr int64_t kTransferFinished = 5;

// One row of the attachment query; NULL columns read as "".
struct AttachmentRow {
  std::string Filename;
  std::string TransferName;
  std::string MimeType;
  int64_t TransferState = kTransferFinished;  // NULL reads as finished
};

// One row of NewestRows: a message's ROWID and date (NULL date reads as 0).
struct RowDate {
  int64_t RowID = 0;
  int64_t Date = 0;
};

// The result set of the poll query; finalized when destroyed.
class MessageRows {
 public:
  ~MessageRows();
  MessageRows(const MessageRows&) = delete;
  MessageRows& operator=(const MessageRows&) = delete;

  // Steps to the next row; false at the end of the rows or on a read error
  // (then Err() tells).
  bool Next();
  // Reads the current row's ten columns. A NULL or mistyped ROWID, guid,
  // date, is_from_me, handle or chat guid is an error.
  base::Error Scan(MessageRow* row) const;
  base::Error Err() const { return err_; }

 private:
  friend class MessagesDB;
  MessageRows(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  base::Error err_;
};

class MessagesDB {
 public:
  // Opens the database file read-only through DatabaseURI(path). Statements
  // and busy waits of the connection give up once ctx ends.
  static base::Result<std::unique_ptr<MessagesDB>> Open(const std::string& path, base::Ctx ctx);
  ~MessagesDB();
  MessagesDB(const MessagesDB&) = delete;
  MessagesDB& operator=(const MessagesDB&) = delete;

  // SELECT COALESCE(MAX(ROWID), 0) FROM message
  base::Result<int64_t> MaxMessageRowID();
  // The ROWID and date of the `limit` rows with the highest ROWIDs at or
  // below `at_most`, newest first.
  base::Result<std::vector<RowDate>> NewestRows(int64_t at_most, int limit);
  // Messages with a ROWID above `cursor` that have a sender handle and a
  // chat, in ascending ROWID order.
  base::Result<std::unique_ptr<MessageRows>> MessagesAfter(int64_t cursor);
  // The attachment rows of one message; rows that cannot be read are left out.
  base::Result<std::vector<AttachmentRow>> Attachments(int64_t message_rowid);

  // Stops a running statement and every later one. Any thread.
  void Interrupt();

 private:
  MessagesDB(sqlite3* db, base::Ctx ctx);
  base::Result<sqlite3_stmt*> Prepare(const char* sql);
  static int BusyHandler(void* self, int count);
  static int ProgressHandler(void* self);
  bool Abandoned() const { return interrupted_.load() || ctx_->Done(); }

  sqlite3* const db_;
  const base::Ctx ctx_;
  std::atomic<bool> interrupted_{false};
  base::Clock::time_point busy_since_{};
};

}  // namespace parleyd::imessage
