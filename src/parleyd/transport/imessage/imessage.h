// The iMessage transport: chats through the Messages application of the Mac
// the gateway runs on. It has no network protocol of its own. Inbound, Start
// polls the Messages database (db.h, read-only; reading it needs Full Disk
// Access) for message rows newer than a cursor, and hands each one from an
// allowed sender to the handler; attachments are copied into inbox files.
// Outbound, every text or file is one AppleScript run (applescript.h) that
// tells Messages to send it to the chat. There are no edits, buttons (they
// are written out as numbered lines), threads, reactions or typing.
//
// Only real messages are delivered: tapbacks and other reactions (rows with
// an associated_message_type) and group events (an item_type) move the
// cursor and are dropped. An attachment Messages is still receiving
// (transfer_state below finished) is waited for, up to AttachmentWait, before
// its message is delivered; one that does not finish in time is left out.
//
// Messages runs in a sandbox and silently sends nothing for a file it cannot
// read there: every outbound file is first copied into a folder of its own
// under StagingDir (inside ~/Library/Messages/Attachments), and that copy is
// sent. A staged copy is removed when its send fails; after a successful send
// it is left for Messages (which reads it after the script has returned) and
// removed by a later send once it is a day old.
//
// Identifiers: chat ID = the chat's guid, user ID = the sender's handle (a
// phone number or e-mail address), message ID = the message's guid; messages
// the gateway sends get a synthetic ID "osa:<Unix time in nanoseconds>".
//
// The cursor starts at the newest message row when Start opens the database
// and lives only in memory: messages stored while the gateway does not run
// are never delivered. Rows stored after Start began but before the first
// query answered (a slow query on a large or locked database) are not
// history: the newest rows dated at or after the start are delivered. It moves past each row as soon as that row has been
// handled (delivered or skipped), so a poll that fails half-way repeats only
// the rows it had not reached.
//
// Thread safety: SendMessage, SendAttachment and the other outbound
// operations may be called from any thread at any time, also while Start
// polls; each run of a script is independent. Start polls on the caller's
// thread and calls the handler synchronously, one message at a time; it is
// called at most once. Stop may be called from any thread, any number of
// times: it ends a running Start, interrupting a database query in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "parleyd/transport/imessage/applescript.h"
#include "parleyd/transport/imessage/db.h"
#include "parleyd/pairing/gate.h"
#include "parleyd/transport/log.h"
#include "parleyd/transport/transport.h"

namespace parleyd::imessage {

// How long a message waits for its attachments to finish transferring, and
// how often their state is read meanwhile.
inline constexpr base::Clock::duration kDefaultAttachmentWait = std::chrono::seconds(30);
inline constexpr base::Clock::duration kAttachmentRecheck = std::chrono::seconds(1);
// How many of the newest rows Start looks at for rows stored since it began.
inline constexpr int kMaxStartRows = 1000;
// Inbound attachment files larger than this are skipped like unreadable ones.
inline constexpr int64_t kMaxAttachmentBytes = 52428800;  // 50 MiB
inline constexpr base::Clock::duration kDefaultPollInterval = std::chrono::seconds(2);
inline constexpr base::Clock::duration kMaxPollBackoff = std::chrono::seconds(30);
// Sent to a chat whose message carried only attachments while no inbox
// directory is configured.
inline constexpr const char* kNoInboxNotice = "收到附件，但网关未配置收件目录，附件已被忽略，请发送文字消息。";

using LogFn = transport::LogFn;  // where the log lines go

struct Options {
  std::string DBPath;                      // empty: ~/Library/Messages/chat.db
  base::Clock::duration PollInterval{};    // zero or negative: 2 s
  std::vector<std::string> AllowedHandles; // compared trimmed and lower-cased; non-empty: only these
  bool AllowAll = false;                   // empty list and allowAll: everybody
  // SMS sender numbers can be forged: rows whose message or handle service is
  // "SMS" are refused unless this is set.
  bool AllowSms = false;
  std::shared_ptr<pairing::Gate> Pairing;  // null: unlisted senders are refused without a code
  std::string InboxDir;                    // empty: attachments cannot be accepted
  // Where outbound files are copied before sending; Messages must be able to
  // read it. Empty: ~/Library/Messages/Attachments/parleyd.
  std::string StagingDir;
  base::Clock::duration AttachmentWait{};  // zero or negative: 30 s
  std::shared_ptr<ScriptRunner> Runner;    // null: OsascriptRunner
  std::shared_ptr<base::TimeSource> Clock; // poll waits and synthetic IDs; null: the real clock
  LogFn Log;
};

class Transport final : public transport::Transport {
 public:
  // Fails with "imessage new: resolve home dir: ..." when DBPath is empty and
  // $HOME is not set. Opens nothing.
  static base::Result<std::shared_ptr<Transport>> New(Options opts);
  ~Transport() override;

  transport::Capabilities Capabilities() const override;
  base::Error DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  base::Error EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                          const transport::OutboundMessage& msg) override;
  base::Error EndStream(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) override;
  std::string Name() const override { return "imessage"; }
  base::Result<std::string> SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                           const transport::OutboundAttachment& att) override;
  base::Result<std::string> SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                        const transport::OutboundMessage& msg) override;
  base::Error ShowTyping(const base::Ctx& ctx, const std::string& chat_id) override;
  base::Error Start(const base::Ctx& ctx, transport::MessageHandler* handler) override;
  base::Error Stop() override;

  // The database file this transport reads.
  const std::string& db_path() const { return db_path_; }
  const std::string& staging_dir() const { return staging_dir_; }
  base::Clock::duration poll_interval() const { return interval_; }

 private:
  Transport(Options opts, std::string db_path, std::string staging_dir);

  base::Error pollLoop(const base::Ctx& ctx, MessagesDB& db, transport::MessageHandler* handler);
  base::Error pollOnce(const base::Ctx& ctx, MessagesDB& db, transport::MessageHandler* handler);
  void handleRow(const base::Ctx& ctx, MessagesDB& db, const MessageRow& row, transport::MessageHandler* handler);
  // The stored attachments of a message, and whether it had attachment rows.
  std::pair<std::vector<transport::Attachment>, bool> collectAttachments(const base::Ctx& ctx, MessagesDB& db,
                                                                        const MessageRow& row);
  // Whether the row is a message that will be delivered and has attachments
  // still being received.
  bool hasPendingAttachments(MessagesDB& db, const MessageRow& row);
  base::Result<int64_t> initialCursor(MessagesDB& db, base::SysTime started);
  // Copies the file into a new folder under the staging directory; the
  // copy's path.
  base::Result<std::string> stageAttachment(const std::string& path);
  std::optional<transport::Attachment> persistAttachment(const AttachmentRow& a, const std::string& guid);
  // The sender check; a stranger in a one-to-one chat is offered pairing.
  bool admitted(const base::Ctx& ctx, const MessageRow& row);
  // An SMS row while SMS is not trusted.
  bool smsRefused(const MessageRow& row) const;
  // Whether the row may be admitted, without offering pairing: what the wait
  // for attachments still arriving is worth spending on.
  bool mayAdmit(const MessageRow& row) const;
  std::string syntheticMessageID() const;

  const Options opts_;
  const std::string db_path_;
  const std::string staging_dir_;
  const base::Clock::duration attachment_wait_;
  const base::Clock::duration interval_;
  const std::set<std::string> allowed_;  // trimmed, lower-case
  const std::shared_ptr<ScriptRunner> runScript_;
  const std::shared_ptr<base::TimeSource> clock_;
  int64_t cursor_ = 0;  // only the thread running Start

  std::mutex mu_;
  bool stopped_ = false;
  base::CancelFunc cancel_;   // of the running Start
  MessagesDB* db_ = nullptr;  // the running Start's connection
};

// The text with the buttons appended as numbered lines "1. Yes", "2. No"
// (one line feed before each unless nothing precedes it); values are not
// shown. Without buttons the text is returned unchanged.
std::string RenderButtonsFallback(const std::string& text, const std::vector<std::vector<transport::Button>>& rows);

// A leading "~/" replaced by the home directory; other paths unchanged.
std::string ExpandHome(const std::string& path);

}  // namespace parleyd::imessage
