#include "testing/imessage_fixture/messages_db.h"

#include <sqlite3.h>

namespace parleyd::fakes {

namespace {

using base::Error;

constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE handle (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,
  id TEXT NOT NULL,
  country TEXT,
  service TEXT NOT NULL DEFAULT 'iMessage',
  uncanonicalized_id TEXT,
  person_centric_id TEXT,
  UNIQUE (id, service)
);
CREATE TABLE chat (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
  guid TEXT UNIQUE NOT NULL,
  style INTEGER,
  state INTEGER,
  account_id TEXT,
  properties BLOB,
  chat_identifier TEXT,
  service_name TEXT,
  room_name TEXT,
  account_login TEXT,
  is_archived INTEGER DEFAULT 0,
  last_addressed_handle TEXT,
  display_name TEXT,
  group_id TEXT,
  is_filtered INTEGER DEFAULT 0,
  successful_query INTEGER,
  engram_id TEXT,
  server_change_token TEXT,
  ck_sync_state INTEGER DEFAULT 0,
  original_group_id TEXT,
  last_read_message_timestamp INTEGER DEFAULT 0,
  cloudkit_record_id TEXT,
  last_addressed_sim_id TEXT,
  is_blackholed INTEGER DEFAULT 0,
  syndication_date INTEGER DEFAULT 0,
  syndication_type INTEGER DEFAULT 0,
  is_recovered INTEGER DEFAULT 0,
  is_deleting_incoming_messages INTEGER DEFAULT 0
);
CREATE TABLE message (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
  guid TEXT UNIQUE,
  text TEXT,
  replace INTEGER DEFAULT 0,
  service_center TEXT,
  handle_id INTEGER DEFAULT 0,
  subject TEXT,
  country TEXT,
  attributedBody BLOB,
  version INTEGER DEFAULT 0,
  type INTEGER DEFAULT 0,
  service TEXT,
  account TEXT,
  account_guid TEXT,
  error INTEGER DEFAULT 0,
  date INTEGER,
  date_read INTEGER,
  date_delivered INTEGER,
  is_delivered INTEGER DEFAULT 0,
  is_finished INTEGER DEFAULT 0,
  is_emote INTEGER DEFAULT 0,
  is_from_me INTEGER DEFAULT 0,
  is_empty INTEGER DEFAULT 0,
  is_delayed INTEGER DEFAULT 0,
  is_auto_reply INTEGER DEFAULT 0,
  is_prepared INTEGER DEFAULT 0,
  is_read INTEGER DEFAULT 0,
  is_system_message INTEGER DEFAULT 0,
  is_sent INTEGER DEFAULT 0,
  has_dd_results INTEGER DEFAULT 0,
  is_service_message INTEGER DEFAULT 0,
  is_forward INTEGER DEFAULT 0,
  was_downgraded INTEGER DEFAULT 0,
  is_archive INTEGER DEFAULT 0,
  cache_has_attachments INTEGER DEFAULT 0,
  cache_roomnames TEXT,
  was_data_detected INTEGER DEFAULT 0,
  was_deduplicated INTEGER DEFAULT 0,
  is_audio_message INTEGER DEFAULT 0,
  is_played INTEGER DEFAULT 0,
  date_played INTEGER,
  item_type INTEGER DEFAULT 0,
  other_handle INTEGER DEFAULT 0,
  group_title TEXT,
  group_action_type INTEGER DEFAULT 0,
  share_status INTEGER DEFAULT 0,
  share_direction INTEGER DEFAULT 0,
  is_expirable INTEGER DEFAULT 0,
  expire_state INTEGER DEFAULT 0,
  message_action_type INTEGER DEFAULT 0,
  message_source INTEGER DEFAULT 0,
  associated_message_guid TEXT,
  associated_message_type INTEGER DEFAULT 0,
  balloon_bundle_id TEXT,
  payload_data BLOB,
  expressive_send_style_id TEXT,
  associated_message_range_location INTEGER DEFAULT 0,
  associated_message_range_length INTEGER DEFAULT 0,
  time_expressive_send_played INTEGER,
  message_summary_info BLOB,
  ck_sync_state INTEGER DEFAULT 0,
  ck_record_id TEXT,
  ck_record_change_tag TEXT,
  destination_caller_id TEXT,
  is_corrupt INTEGER DEFAULT 0,
  reply_to_guid TEXT,
  sort_id INTEGER,
  is_spam INTEGER DEFAULT 0,
  has_unseen_mention INTEGER DEFAULT 0,
  thread_originator_guid TEXT,
  thread_originator_part TEXT,
  syndication_ranges TEXT,
  synced_syndication_ranges TEXT,
  was_delivered_quietly INTEGER DEFAULT 0,
  did_notify_recipient INTEGER DEFAULT 0,
  date_retracted INTEGER,
  date_edited INTEGER,
  was_detonated INTEGER DEFAULT 0,
  part_count INTEGER,
  is_stewie INTEGER DEFAULT 0,
  is_kt_verified INTEGER DEFAULT 0,
  is_sos INTEGER DEFAULT 0,
  is_critical INTEGER DEFAULT 0,
  bia_reference_id TEXT DEFAULT NULL,
  fallback_hash TEXT DEFAULT NULL,
  associated_message_emoji TEXT DEFAULT NULL,
  is_pending_satellite_send INTEGER DEFAULT 0,
  needs_relay INTEGER DEFAULT 0,
  schedule_type INTEGER DEFAULT 0,
  schedule_state INTEGER DEFAULT 0,
  sent_or_received_off_grid INTEGER DEFAULT 0
);
CREATE TABLE chat_message_join (
  chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
  message_date INTEGER DEFAULT 0,
  PRIMARY KEY (chat_id, message_id)
);
CREATE TABLE attachment (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
  guid TEXT UNIQUE NOT NULL,
  created_date INTEGER DEFAULT 0,
  start_date INTEGER DEFAULT 0,
  filename TEXT,
  uti TEXT,
  mime_type TEXT,
  transfer_state INTEGER DEFAULT 0,
  is_outgoing INTEGER DEFAULT 0,
  user_info BLOB,
  transfer_name TEXT,
  total_bytes INTEGER DEFAULT 0,
  is_sticker INTEGER DEFAULT 0,
  sticker_user_info BLOB,
  attribution_info BLOB,
  hide_attachment INTEGER DEFAULT 0,
  ck_sync_state INTEGER DEFAULT 0,
  ck_server_change_token_blob BLOB,
  ck_record_id TEXT,
  original_guid TEXT UNIQUE NOT NULL,
  sr_ck_sync_state INTEGER DEFAULT 0,
  sr_ck_server_change_token_blob BLOB,
  sr_ck_record_id TEXT,
  is_commsafety_sensitive INTEGER DEFAULT 0,
  emoji_image_content_identifier TEXT DEFAULT NULL,
  emoji_image_short_description TEXT DEFAULT NULL,
  preview_generation_state INTEGER DEFAULT 0
);
CREATE TABLE message_attachment_join (
  message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
  attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE,
  UNIQUE (message_id, attachment_id)
);
CREATE TABLE chat_handle_join (
  chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE,
  UNIQUE (chat_id, handle_id)
);
CREATE INDEX message_idx_handle ON message (handle_id, date);
CREATE INDEX message_idx_associated_message ON message (associated_message_guid);
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join (message_id);
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join (message_id);
)sql";

Error Failed(sqlite3* db, const std::string& what) { return Error::New(what + ": " + sqlite3_errmsg(db)); }

// A prepared statement finalized when it goes out of scope.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

void BindText(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v) {
    sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(s, i);
  }
}

// The typedstream length field: one byte below 0x80, else 0x81 and two bytes
// or 0x82 and four bytes, little-endian.
std::string Length(size_t n) {
  std::string out;
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back('\x81');
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  } else {
    out.push_back('\x82');
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  return out;
}

}  // namespace

std::string AttributedBody(std::string_view text, bool mutable_string) {
  using namespace std::string_literals;
  std::string b = "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84"s;
  b += mutable_string ? "\x0fNSMutableString\x01\x94\x84\x01+"s : "\x08NSString\x01\x94\x84\x01+"s;
  b += Length(text.size());
  b += text;
  b += "\x86\x84\x02iI\x01\x05\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01\x92\x84\x96\x96\x1d"
       "__kIMMessagePartAttributeName\x86\x92\x84\x84\x84\x08NSNumber\x00\x84\x84\x07NSValue\x00\x94\x84\x01*"
       "\x84\x99\x99\x00\x86\x86\x86"s;
  return b;
}

base::Result<std::unique_ptr<MessagesDB>> MessagesDB::Create(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = Error::New("create " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return e;
  }
  sqlite3_busy_timeout(db, 5000);
  char* msg = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Error::New("create schema: " + std::string(msg ? msg : "?"));
    sqlite3_free(msg);
    sqlite3_close(db);
    return e;
  }
  return std::unique_ptr<MessagesDB>(new MessagesDB(db, path));
}

MessagesDB::~MessagesDB() { sqlite3_close(db_); }

Error MessagesDB::Exec(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mu_);
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Error::New("exec: " + std::string(msg ? msg : "?"));
    sqlite3_free(msg);
    return e;
  }
  return Error();
}

base::Result<int64_t> MessagesDB::RowFor(const char* select_sql, const char* insert_sql, const std::string& key) {
  {
    Stmt q;
    if (sqlite3_prepare_v2(db_, select_sql, -1, &q.s, nullptr) != SQLITE_OK) return Failed(db_, "prepare");
    sqlite3_bind_text(q.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(q.s) == SQLITE_ROW) return static_cast<int64_t>(sqlite3_column_int64(q.s, 0));
  }
  Stmt ins;
  if (sqlite3_prepare_v2(db_, insert_sql, -1, &ins.s, nullptr) != SQLITE_OK) return Failed(db_, "prepare");
  sqlite3_bind_text(ins.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(ins.s) != SQLITE_DONE) return Failed(db_, "insert");
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

base::Result<int64_t> MessagesDB::Append(const Message& m) {
  std::lock_guard<std::mutex> lock(mu_);
  // Inside a transaction the test holds open (Exec("BEGIN EXCLUSIVE")), the
  // rows join it and are committed with it.
  const bool own_txn = sqlite3_get_autocommit(db_) != 0;
  if (own_txn && sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Failed(db_, "begin");
  }
  auto body = [&]() -> base::Result<int64_t> {
    int64_t handle_id = 0;
    if (!m.handle.empty()) {
      auto h = RowFor("SELECT ROWID FROM handle WHERE id = ?1", "INSERT INTO handle (id) VALUES (?1)", m.handle);
      if (!h.ok()) return h.error();
      handle_id = *h;
    }
    std::optional<std::string> guid = m.guid;
    if (guid && guid->empty()) guid = "msg-" + std::to_string(next_guid_++);
    Stmt ins;
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO message (guid, text, attributedBody, handle_id, service, date, is_from_me, "
                           "cache_has_attachments, associated_message_type, associated_message_guid, item_type, "
                           "is_finished, is_read, sort_id) "
                           "VALUES (?1, ?2, ?3, ?4, 'iMessage', ?5, ?6, ?7, ?8, ?9, ?10, 1, 0, 0)",
                           -1, &ins.s, nullptr) != SQLITE_OK) {
      return Failed(db_, "prepare");
    }
    BindText(ins.s, 1, guid);
    BindText(ins.s, 2, m.text);
    if (m.attributed_body) {
      sqlite3_bind_blob(ins.s, 3, m.attributed_body->data(), static_cast<int>(m.attributed_body->size()),
                        SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(ins.s, 3);
    }
    sqlite3_bind_int64(ins.s, 4, handle_id);
    sqlite3_bind_int64(ins.s, 5, m.date);
    sqlite3_bind_int(ins.s, 6, m.from_me ? 1 : 0);
    sqlite3_bind_int(ins.s, 7, m.attachments.empty() ? 0 : 1);
    sqlite3_bind_int64(ins.s, 8, m.associated_message_type);
    BindText(ins.s, 9, m.associated_message_guid);
    sqlite3_bind_int64(ins.s, 10, m.item_type);
    if (sqlite3_step(ins.s) != SQLITE_DONE) return Failed(db_, "insert message");
    const int64_t rowid = sqlite3_last_insert_rowid(db_);

    if (!m.chat.empty()) {
      auto c = RowFor("SELECT ROWID FROM chat WHERE guid = ?1", "INSERT INTO chat (guid) VALUES (?1)", m.chat);
      if (!c.ok()) return c.error();
      Stmt j;
      sqlite3_prepare_v2(db_, "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, ?3)",
                         -1, &j.s, nullptr);
      sqlite3_bind_int64(j.s, 1, *c);
      sqlite3_bind_int64(j.s, 2, rowid);
      sqlite3_bind_int64(j.s, 3, m.date);
      if (sqlite3_step(j.s) != SQLITE_DONE) return Failed(db_, "insert chat_message_join");
    }
    for (const Attachment& a : m.attachments) {
      Stmt ia;
      sqlite3_prepare_v2(db_,
                         "INSERT INTO attachment (guid, original_guid, filename, transfer_name, mime_type, "
                         "transfer_state, total_bytes, created_date, is_outgoing) VALUES "
                         "(?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)",
                         -1, &ia.s, nullptr);
      const std::string aguid = "att-" + std::to_string(next_guid_++);
      sqlite3_bind_text(ia.s, 1, aguid.data(), static_cast<int>(aguid.size()), SQLITE_TRANSIENT);
      BindText(ia.s, 2, a.filename);
      BindText(ia.s, 3, a.transfer_name);
      BindText(ia.s, 4, a.mime_type);
      sqlite3_bind_int64(ia.s, 5, a.transfer_state);
      sqlite3_bind_int64(ia.s, 6, a.total_bytes);
      sqlite3_bind_int64(ia.s, 7, m.date / 1000000000);
      if (sqlite3_step(ia.s) != SQLITE_DONE) return Failed(db_, "insert attachment");
      const int64_t att_id = sqlite3_last_insert_rowid(db_);
      Stmt jm;
      sqlite3_prepare_v2(db_, "INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?1, ?2)", -1,
                         &jm.s, nullptr);
      sqlite3_bind_int64(jm.s, 1, rowid);
      sqlite3_bind_int64(jm.s, 2, att_id);
      if (sqlite3_step(jm.s) != SQLITE_DONE) return Failed(db_, "insert message_attachment_join");
    }
    return rowid;
  };
  auto r = body();
  if (!own_txn) return r;
  if (!r.ok()) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return r;
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return Failed(db_, "commit");
  return r;
}

}  // namespace parleyd::fakes
