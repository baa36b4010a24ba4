// Test fixtures for the iMessage transport:
//  - MessagesDB: a Messages-shaped SQLite database (the tables message,
//    handle, chat, chat_message_join, attachment and message_attachment_join
//    with the columns the transport reads, in WAL mode as Messages keeps it)
//    that a test creates and appends rows to while the transport runs.
//  - AttributedBody: the archived attributed string (typedstream bytes) that
//    Messages stores in message.attributedBody.
//
// Thread safety: MessagesDB serialises its own calls with a lock (the
// transport reads the file through a connection of its own).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;

namespace parleyd::fakes {

std::string AttributedBody(std::string_view text, bool mutable_string = false);

class MessagesDB {
 public:
  struct Attachment {
    std::optional<std::string> filename;
    std::optional<std::string> transfer_name;
    std::optional<std::string> mime_type;
  };
  struct Message {
    std::optional<std::string> guid = "";  // "": a fresh "msg-<n>"; nullopt: NULL
    std::optional<std::string> text;
    std::optional<std::string> attributed_body;
    int64_t date = 0;  // nanoseconds since 2001-01-01 UTC
    bool from_me = false;
    std::string handle;  // the sender's handle id; "": no handle (handle_id 0)
    std::string chat;    // the chat guid; "": in no chat
    std::vector<Attachment> attachments;
  };

  // Creates a new database file at path (which must not exist).
  static base::Result<std::unique_ptr<MessagesDB>> Create(const std::string& path);
  ~MessagesDB();

  const std::string& path() const { return path_; }
  // Appends one message with its handle, chat and attachment rows in one
  // transaction; returns its ROWID.
  base::Result<int64_t> Append(const Message& m);
  // Runs statements of the test's own (schema changes, updates).
  base::Error Exec(const std::string& sql);

 private:
  MessagesDB(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  base::Result<int64_t> RowFor(const char* select_sql, const char* insert_sql, const std::string& key);

  std::mutex mu_;
  sqlite3* db_;
  const std::string path_;
  int64_t next_guid_ = 1;
};

}  // namespace parleyd::fakes
