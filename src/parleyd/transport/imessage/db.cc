#include "parleyd/transport/imessage/db.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>

#include "base/fd.h"

namespace parleyd::imessage {

namespace {

using base::Error;
using namespace std::chrono_literals;

constexpr auto kBusyTimeout = 5000ms;
// Pauses between attempts on a locked database, as SQLite's own busy handler.
constexpr int kBusySteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
// How many virtual-machine steps pass between checks for an abandoned query.
constexpr int kProgressEvery = 1000;

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC.
constexpr int64_t kAppleEpochUnix = 978307200;

constexpr const char* kMaxRowIDQuery = "SELECT COALESCE(MAX(ROWID), 0) FROM message";
constexpr const char* kPollQuery =
    "SELECT m.ROWID, m.guid, m.text, m.attributedBody, m.date, m.is_from_me, h.id AS handle, c.guid AS chat_guid, "
    "COALESCE(m.associated_message_type, 0), COALESCE(m.item_type, 0), COALESCE(m.service, ''), COALESCE(h.service, '') "
    "FROM message m "
    "JOIN handle h ON m.handle_id = h.ROWID "
    "JOIN chat_message_join cmj ON cmj.message_id = m.ROWID "
    "JOIN chat c ON c.ROWID = cmj.chat_id "
    "WHERE m.ROWID > ?1 "
    "ORDER BY m.ROWID ASC";
constexpr const char* kNewestRowsQuery =
    "SELECT ROWID, COALESCE(date, 0) FROM message WHERE ROWID <= ?1 ORDER BY ROWID DESC LIMIT ?2";
constexpr const char* kAttachmentQuery =
    "SELECT a.filename, a.transfer_name, a.mime_type, COALESCE(a.transfer_state, 5) "
    "FROM attachment a "
    "JOIN message_attachment_join maj ON maj.attachment_id = a.ROWID "
    "WHERE maj.message_id = ?1";

// SQLite's text for a failed call on db, with the system error when there is
// one ("unable to open database file: no such file or directory").
Error SqliteError(sqlite3* db, int rc) {
  if (db == nullptr) return Error::New(sqlite3_errstr(rc));
  std::string text = sqlite3_errmsg(db);
  const int sys = sqlite3_system_errno(db);
  if (sys != 0 && (rc & 0xff) == SQLITE_CANTOPEN) text += ": " + base::ErrnoText(sys);
  return Error::New(text);
}

std::string ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* p = sqlite3_column_text(stmt, col);
  if (p == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

Error ScanString(sqlite3_stmt* stmt, int col, std::string* out) {
  const int type = sqlite3_column_type(stmt, col);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
    return Error::New(std::string("column ") + sqlite3_column_name(stmt, col) +
                      (type == SQLITE_NULL ? ": NULL where text is required" : ": not text"));
  }
  *out = ColumnText(stmt, col);
  return Error();
}

Error ScanInt(sqlite3_stmt* stmt, int col, int64_t* out) {
  const int type = sqlite3_column_type(stmt, col);
  if (type != SQLITE_INTEGER) {
    return Error::New(std::string("column ") + sqlite3_column_name(stmt, col) +
                      (type == SQLITE_NULL ? ": NULL where an integer is required" : ": not an integer"));
  }
  *out = sqlite3_column_int64(stmt, col);
  return Error();
}

}  // namespace

std::string EscapeDSNPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '?':
        out += "%3f";
        break;
      case '#':
        out += "%23";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string DatabaseURI(std::string_view path) {
  return "file:" + EscapeDSNPath(path) + "?mode=ro&immutable=0&_pragma=busy_timeout(5000)";
}

base::SysTime AppleTimestampToTime(int64_t date) {
  constexpr int64_t kEpochNanos = kAppleEpochUnix * 1000000000;
  // A date beyond what the clock can count (year 2262) is the latest time it
  // can; the sum would overflow.
  if (date > std::numeric_limits<int64_t>::max() - kEpochNanos) return base::SysTime::max();
  const std::chrono::nanoseconds since_unix_epoch(kEpochNanos + date);
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(since_unix_epoch));
}

int64_t TimeToAppleTimestamp(base::SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  constexpr int64_t kEpochNanos = kAppleEpochUnix * 1000000000;
  return ns > kEpochNanos ? ns - kEpochNanos : 0;
}

// ---- MessageRows -----------------------------------------------------------

MessageRows::~MessageRows() { sqlite3_finalize(stmt_); }

bool MessageRows::Next() {
  if (err_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = SqliteError(db_, rc);
  return false;
}

Error MessageRows::Scan(MessageRow* row) const {
  MessageRow r;
  if (Error e = ScanInt(stmt_, 0, &r.RowID)) return e;
  if (Error e = ScanString(stmt_, 1, &r.GUID)) return e;
  if (sqlite3_column_type(stmt_, 2) != SQLITE_NULL) r.Text = ColumnText(stmt_, 2);
  if (sqlite3_column_type(stmt_, 3) != SQLITE_NULL) {
    const void* p = sqlite3_column_blob(stmt_, 3);
    if (p != nullptr) {
      r.AttributedBody.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, 3)));
    }
  }
  if (Error e = ScanInt(stmt_, 4, &r.Date)) return e;
  if (Error e = ScanInt(stmt_, 5, &r.IsFromMe)) return e;
  if (Error e = ScanString(stmt_, 6, &r.Handle)) return e;
  if (Error e = ScanString(stmt_, 7, &r.ChatGUID)) return e;
  if (Error e = ScanInt(stmt_, 8, &r.AssociatedMessageType)) return e;
  if (Error e = ScanInt(stmt_, 9, &r.ItemType)) return e;
  r.Service = ColumnText(stmt_, 10);
  r.HandleService = ColumnText(stmt_, 11);
  *row = std::move(r);
  return Error();
}

// ---- MessagesDB ------------------------------------------------------------

base::Result<std::unique_ptr<MessagesDB>> MessagesDB::Open(const std::string& path, base::Ctx ctx) {
  sqlite3* db = nullptr;
  const std::string uri = DatabaseURI(path);
  const int rc =
      sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db, rc);
    sqlite3_close_v2(db);  // a half-opened handle is closed too
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<MessagesDB>(new MessagesDB(db, std::move(ctx)));
}

MessagesDB::MessagesDB(sqlite3* db, base::Ctx ctx) : db_(db), ctx_(std::move(ctx)) {
  // The busy timeout (5000 ms) is kept by our own handler, so that a wait for
  // a locked database ends as soon as the context does.
  sqlite3_busy_handler(db_, &MessagesDB::BusyHandler, this);
  sqlite3_progress_handler(db_, kProgressEvery, &MessagesDB::ProgressHandler, this);
}

MessagesDB::~MessagesDB() { sqlite3_close_v2(db_); }

void MessagesDB::Interrupt() {
  interrupted_.store(true);
  sqlite3_interrupt(db_);
}

int MessagesDB::BusyHandler(void* arg, int count) {
  auto* self = static_cast<MessagesDB*>(arg);
  const auto now = base::Clock::now();
  if (count == 0) self->busy_since_ = now;
  const auto left = kBusyTimeout - (now - self->busy_since_);
  if (self->Abandoned() || left <= base::Clock::duration::zero()) return 0;
  const int steps = static_cast<int>(std::size(kBusySteps));
  const auto pause = std::chrono::milliseconds(kBusySteps[std::min(count, steps - 1)]);
  self->ctx_->WaitFor(std::min<base::Clock::duration>(pause, left));
  return self->Abandoned() ? 0 : 1;
}

int MessagesDB::ProgressHandler(void* arg) { return static_cast<MessagesDB*>(arg)->Abandoned() ? 1 : 0; }

base::Result<sqlite3_stmt*> MessagesDB::Prepare(const char* sql) {
  if (Abandoned()) return Error::New("interrupted");
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db_, rc);
    sqlite3_finalize(stmt);
    return e;
  }
  return stmt;
}

base::Result<int64_t> MessagesDB::MaxMessageRowID() {
  auto stmt = Prepare(kMaxRowIDQuery);
  if (!stmt.ok()) return stmt.error();
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(*stmt, sqlite3_finalize);
  const int rc = sqlite3_step(owned.get());
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? Error::New("no result row") : SqliteError(db_, rc);
  if (sqlite3_column_type(owned.get(), 0) != SQLITE_INTEGER) return Error::New("MAX(ROWID) is not an integer");
  return static_cast<int64_t>(sqlite3_column_int64(owned.get(), 0));
}

base::Result<std::vector<RowDate>> MessagesDB::NewestRows(int64_t at_most, int limit) {
  auto stmt = Prepare(kNewestRowsQuery);
  if (!stmt.ok()) return stmt.error();
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(*stmt, sqlite3_finalize);
  if (const int rc = sqlite3_bind_int64(owned.get(), 1, at_most); rc != SQLITE_OK) return SqliteError(db_, rc);
  if (const int rc = sqlite3_bind_int(owned.get(), 2, limit); rc != SQLITE_OK) return SqliteError(db_, rc);
  std::vector<RowDate> out;
  int rc;
  while ((rc = sqlite3_step(owned.get())) == SQLITE_ROW) {
    RowDate r;
    r.RowID = sqlite3_column_int64(owned.get(), 0);
    if (sqlite3_column_type(owned.get(), 1) == SQLITE_INTEGER) r.Date = sqlite3_column_int64(owned.get(), 1);
    out.push_back(r);
  }
  if (rc != SQLITE_DONE) return SqliteError(db_, rc);
  return out;
}

base::Result<std::unique_ptr<MessageRows>> MessagesDB::MessagesAfter(int64_t cursor) {
  auto stmt = Prepare(kPollQuery);
  if (!stmt.ok()) return stmt.error();
  std::unique_ptr<MessageRows> rows(new MessageRows(db_, *stmt));
  if (const int rc = sqlite3_bind_int64(*stmt, 1, cursor); rc != SQLITE_OK) return SqliteError(db_, rc);
  return rows;
}

base::Result<std::vector<AttachmentRow>> MessagesDB::Attachments(int64_t message_rowid) {
  auto stmt = Prepare(kAttachmentQuery);
  if (!stmt.ok()) return stmt.error();
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(*stmt, sqlite3_finalize);
  if (const int rc = sqlite3_bind_int64(owned.get(), 1, message_rowid); rc != SQLITE_OK) {
    return SqliteError(db_, rc);
  }
  std::vector<AttachmentRow> out;
  int rc;
  while ((rc = sqlite3_step(owned.get())) == SQLITE_ROW) {
    AttachmentRow row;
    bool readable = true;
    std::string* fields[] = {&row.Filename, &row.TransferName, &row.MimeType};
    for (int col = 0; col < 3; ++col) {
      const int type = sqlite3_column_type(owned.get(), col);
      if (type == SQLITE_NULL) continue;
      if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
        readable = false;
        break;
      }
      *fields[col] = ColumnText(owned.get(), col);
    }
    if (readable && sqlite3_column_type(owned.get(), 3) == SQLITE_INTEGER) {
      row.TransferState = sqlite3_column_int64(owned.get(), 3);
    }
    if (readable) out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return SqliteError(db_, rc);
  return out;
}

}  // namespace parleyd::imessage
