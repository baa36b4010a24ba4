// Test fixtures for the iMessage transport:
//  - MessagesDB: a Messages-shaped SQLite database (the tables message,
//    handle, chat, chat_message_join, attachment, message_attachment_join and
//    chat_handle_join with the columns of a current macOS chat.db, in WAL
//    mode as Messages keeps it) that a test creates and appends rows to while
//    the transport runs. Rows can be tapbacks and other reactions
//    (associated_message_type 2000-3007 pointing at another message's guid),
//    group events (item_type other than 0) and attachments still being
//    received (transfer_state other than 5, finished).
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
  // attachment.transfer_state of a finished transfer.
  static constexpr int64_t kTransferFinished = 5;
  struct Attachment {
    std::optional<std::string> filename;
    std::optional<std::string> transfer_name;
    std::optional<std::string> mime_type;
    int64_t transfer_state = kTransferFinished;
    int64_t total_bytes = 0;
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
    // A reaction: 2000 loved, 2001 liked, 2002 disliked, 2003 laughed, 2004
    // emphasised, 2005 questioned, 2006 custom emoji, 2007 sticker; 3000-3007
    // take them back. The guid is "p:0/<guid of the message reacted to>".
    int64_t associated_message_type = 0;
    std::optional<std::string> associated_message_guid;
    int64_t item_type = 0;  // 1 member change, 2 group renamed, 3 group event, ...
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
