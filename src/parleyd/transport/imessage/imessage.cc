#include "parleyd/transport/imessage/imessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <tuple>

#include "base/fd.h"
#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "parleyd/transport/imessage/attributed.h"
#include "parleyd/transport/inbox/inbox.h"

namespace parleyd::imessage {

namespace {

using base::Error;

constexpr const char* kFullDiskAccessHint =
    " (on macOS, grant Full Disk Access to this process in System Settings > Privacy & Security > Full Disk "
    "Access)";

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::set<std::string> AllowSet(const std::vector<std::string>& handles) {
  std::set<std::string> out;
  for (const auto& h : handles) out.insert(base::AsciiLower(base::TrimSpace(h)));
  return out;
}

// Extension of the last element of name, dot included, or "".
std::string Ext(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(name.substr(dot));
}

// The whole content of a regular file of at most `cap` bytes. A FIFO or
// device would block or never end, so only regular files are read.
base::Result<std::string> ReadRegularFile(const std::string& path, int64_t cap) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::SysError("open " + path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return base::SysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(path + ": not a regular file");
  if (st.st_size > cap) return Error::New(path + ": larger than " + std::to_string(cap) + " bytes");
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      // The file may have grown since fstat: one byte more than the cap is
      // enough to know it is too large.
      if (static_cast<int64_t>(data.size()) > cap) return Error::New(path + ": larger than the cap");
      data.resize(std::min<size_t>(static_cast<size_t>(cap) + 1, data.size() + 65536));
    }
    const ssize_t n = read(fd.get(), data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("read " + path, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (static_cast<int64_t>(have) > cap) return Error::New(path + ": larger than the cap");
  data.resize(have);
  return data;
}

// Staged copies older than this are removed by later sends.
constexpr auto kStagedLifetime = std::chrono::hours(24);

// Copies the regular file at from into the new file to (mode 0600).
Error CopyRegularFile(const std::string& from, const std::string& to) {
  base::UniqueFd in(open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return base::SysError("open " + from, errno);
  struct stat st;
  if (fstat(in.get(), &st) != 0) return base::SysError("stat " + from, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(from + ": not a regular file");
  base::UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return base::SysError("create " + to, errno);
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("read " + from, errno);
    }
    if (n == 0) break;
    if (Error e = base::WriteAllBlocking(out.get(), std::string_view(buf, static_cast<size_t>(n)), to)) return e;
  }
  if (close(out.Release()) != 0) return base::SysError("close " + to, errno);
  return Error();
}

// Removes the staged folders under root that are older than kStagedLifetime.
void PruneStaged(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - kStagedLifetime;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code item_ec;
    if (!it->is_directory(item_ec) || it->is_symlink(item_ec)) continue;
    const auto when = it->last_write_time(item_ec);
    if (!item_ec && when < cutoff) fs::remove_all(it->path(), item_ec);
  }
}

}  // namespace

std::string RenderButtonsFallback(const std::string& text, const std::vector<std::vector<transport::Button>>& rows) {
  std::string out = text;
  int n = 0;
  for (const auto& row : rows) {
    for (const auto& b : row) {
      if (!out.empty()) out += "\n";
      out += std::to_string(++n) + ". " + b.Text;
    }
  }
  return out;
}

std::string ExpandHome(const std::string& path) {
  if (path.rfind("~/", 0) != 0) return path;
  const std::string home = HomeDir();
  if (home.empty()) return path;
  return base::Join(home, std::string_view(path).substr(2));
}

base::Result<std::shared_ptr<Transport>> Transport::New(Options opts) {
  std::string db_path = opts.DBPath;
  if (db_path.empty()) {
    const std::string home = HomeDir();
    if (home.empty()) return Error::New("imessage new: resolve home dir: $HOME is not defined");
    db_path = base::Join(home, "Library", "Messages", "chat.db");
  }
  // Without a home directory (and no staging directory given) files cannot
  // be sent; texts still can.
  std::string staging = opts.StagingDir;
  if (staging.empty() && !HomeDir().empty()) {
    staging = base::Join(HomeDir(), "Library", "Messages", "Attachments", "parleyd");
  }
  return std::shared_ptr<Transport>(new Transport(std::move(opts), std::move(db_path), std::move(staging)));
}

Transport::Transport(Options opts, std::string db_path, std::string staging_dir)
    : opts_(std::move(opts)),
      db_path_(std::move(db_path)),
      staging_dir_(std::move(staging_dir)),
      attachment_wait_(opts_.AttachmentWait > base::Clock::duration::zero() ? opts_.AttachmentWait
                                                                             : kDefaultAttachmentWait),
      interval_(opts_.PollInterval > base::Clock::duration::zero() ? opts_.PollInterval : kDefaultPollInterval),
      allowed_(AllowSet(opts_.AllowedHandles)),
      runScript_(opts_.Runner ? opts_.Runner : std::make_shared<OsascriptRunner>()),
      clock_(opts_.Clock ? opts_.Clock : base::RealTime()) {}

Transport::~Transport() { (void)Stop(); }

transport::Capabilities Transport::Capabilities() const {
  transport::Capabilities c;
  c.SupportsMessageEdit = false;
  c.SupportsCards = false;
  c.SupportsButtons = false;
  c.SupportsFileUpload = true;
  c.SupportsThreads = false;
  c.SupportsReactions = false;
  c.MaxMessageLength = 0;
  c.DeferUntilTurnEnd = false;
  return c;
}

base::Error Transport::Start(const base::Ctx& parent, transport::MessageHandler* handler) {
  base::Ctx ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return Error::New("imessage: Start called after Stop");
    std::tie(ctx, cancel) = base::WithCancel(parent);
    cancel_ = cancel;
  }

  // Rows stored from here on are not history, however long the first query
  // takes to answer.
  const base::SysTime started = clock_->WallNow();
  if (allowed_.empty() && opts_.AllowAll) {
    opts_.Log("warn", "imessage allowlist is empty; messages from every sender are accepted",
              base::Json{{"channel", "imessage"}});
  }
  auto opened = MessagesDB::Open(db_path_, ctx);
  if (!opened.ok()) {
    cancel();
    return Error::WithCause("imessage open db " + db_path_ + ": " + opened.error().message() + kFullDiskAccessHint,
                            opened.error());
  }
  std::unique_ptr<MessagesDB> db = std::move(*opened);
  {
    std::lock_guard<std::mutex> lock(mu_);
    db_ = db.get();
  }

  Error result;
  auto cursor = initialCursor(*db, started);
  if (!cursor.ok()) {
    result = Error::Wrap("imessage init cursor", cursor.error());
  } else {
    cursor_ = *cursor;
    result = pollLoop(ctx, *db, handler);
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    db_ = nullptr;  // Stop no longer reaches the connection
  }
  db.reset();  // closes the database
  cancel();
  return result;
}

base::Result<int64_t> Transport::initialCursor(MessagesDB& db, base::SysTime started) {
  auto newest = db.MaxMessageRowID();
  if (!newest.ok()) return newest.error();
  int64_t cursor = *newest;
  // The newest rows dated from the start on arrived while the query ran:
  // the cursor goes back to just below them. The first older row ends the
  // walk, so history never comes through.
  const int64_t since = TimeToAppleTimestamp(started);
  auto rows = db.NewestRows(cursor, kMaxStartRows);
  if (!rows.ok()) return rows.error();
  for (const RowDate& r : *rows) {
    if (r.Date < since) break;
    cursor = r.RowID - 1;
  }
  return cursor;
}

base::Error Transport::pollLoop(const base::Ctx& ctx, MessagesDB& db, transport::MessageHandler* handler) {
  base::Clock::duration wait = interval_;
  for (;;) {
    if (clock_->Sleep(ctx, wait)) break;
    if (Error e = pollOnce(ctx, db, handler)) {
      // Poll failures are not reported further; the wait grows instead.
      if (ctx->Done()) break;
      wait = std::min(wait * 2, kMaxPollBackoff);
      continue;
    }
    wait = interval_;
  }
  return ctx->Err();
}

base::Error Transport::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return Error();
  stopped_ = true;
  if (cancel_) cancel_();
  // The running Start closes its connection once the interrupted query has
  // returned; closing it from here would pull it from under that query.
  if (db_) db_->Interrupt();
  return Error();
}

base::Error Transport::pollOnce(const base::Ctx& ctx, MessagesDB& db, transport::MessageHandler* handler) {
  for (;;) {
    // A message whose attachments are still arriving is handled after the
    // result set is closed: while it is open the connection reads one
    // snapshot of the database and would never see the transfer finish.
    std::optional<MessageRow> waiting;
    {
      auto rows = db.MessagesAfter(cursor_);
      if (!rows.ok()) return Error::Wrap("imessage poll", rows.error());
      while ((*rows)->Next()) {
        MessageRow row;
        if (Error e = (*rows)->Scan(&row)) return Error::Wrap("imessage poll scan", e);
        if (ctx->Done()) return ctx->Err();
        if (hasPendingAttachments(db, row)) {
          waiting = std::move(row);
          break;
        }
        handleRow(ctx, db, row, handler);
        // Handled (delivered or skipped): a later failure of this poll must
        // not bring the row back.
        cursor_ = std::max(cursor_, row.RowID);
      }
      if (!waiting) {
        if (Error e = (*rows)->Err()) return Error::Wrap("imessage poll rows", e);
        return Error();
      }
    }
    handleRow(ctx, db, *waiting, handler);
    cursor_ = std::max(cursor_, waiting->RowID);
    if (ctx->Done()) return ctx->Err();
  }
}

bool Transport::hasPendingAttachments(MessagesDB& db, const MessageRow& row) {
  if (opts_.InboxDir.empty() || !row.IsMessage() || row.IsFromMe == 1 || !mayAdmit(row)) return false;
  auto rows = db.Attachments(row.RowID);
  if (!rows.ok()) return false;
  return std::any_of(rows->begin(), rows->end(),
                     [](const AttachmentRow& a) { return a.TransferState != kTransferFinished; });
}

void Transport::handleRow(const base::Ctx& ctx, MessagesDB& db, const MessageRow& row,
                          transport::MessageHandler* handler) {
  // Tapbacks and other reactions, and group events, are rows too; they are
  // not messages to answer.
  if (!row.IsMessage()) return;
  if (row.IsFromMe == 1 || !admitted(ctx, row)) return;
  std::string text = row.Text.value_or("");
  if (text.empty()) text = ExtractAttributedText(row.AttributedBody);
  auto [attachments, had_attachment_rows] = collectAttachments(ctx, db, row);

  if (!text.empty() || !attachments.empty()) {
    transport::InboundMessage msg;
    msg.Platform = "imessage";
    msg.ChatID = row.ChatGUID;
    msg.UserID = row.Handle;
    msg.MessageID = row.GUID;
    msg.Text = std::move(text);
    msg.Attachments = std::move(attachments);
    msg.ReceivedAt = AppleTimestampToTime(row.Date);
    (void)handler->HandleInbound(ctx, std::move(msg));
  } else if (had_attachment_rows && opts_.InboxDir.empty()) {
    transport::OutboundMessage notice;
    notice.Text = kNoInboxNotice;
    (void)SendMessage(ctx, row.ChatGUID, notice);
  }
}

std::pair<std::vector<transport::Attachment>, bool> Transport::collectAttachments(const base::Ctx& ctx,
                                                                                  MessagesDB& db,
                                                                                  const MessageRow& row) {
  std::vector<transport::Attachment> out;
  auto rows = db.Attachments(row.RowID);
  if (!rows.ok()) return {out, false};
  auto pending = [](const std::vector<AttachmentRow>& v) {
    return std::any_of(v.begin(), v.end(), [](const AttachmentRow& a) { return a.TransferState != kTransferFinished; });
  };
  // Files still being received are waited for (bounded, and only when they
  // would be taken at all).
  const auto deadline = clock_->Now() + attachment_wait_;
  if (!opts_.InboxDir.empty() && pending(*rows)) {
    opts_.Log("info", "imessage attachment still transferring; waiting",
              base::Json{{"channel", "imessage"}, {"message", row.GUID}});
  }
  while (!opts_.InboxDir.empty() && pending(*rows)) {
    const auto left = deadline - clock_->Now();
    if (left <= base::Clock::duration::zero()) break;
    if (clock_->Sleep(ctx, std::min(left, kAttachmentRecheck))) break;  // the context ended
    auto again = db.Attachments(row.RowID);
    if (!again.ok()) break;
    rows = std::move(again);
  }
  for (const AttachmentRow& a : *rows) {
    if (opts_.InboxDir.empty() || a.Filename.empty()) continue;
    if (a.TransferState != kTransferFinished) {
      // A partial file would be delivered as if it were whole.
      opts_.Log("warn", "imessage attachment still transferring; left out",
                base::Json{{"channel", "imessage"}, {"message", row.GUID}, {"transferState", a.TransferState}});
      continue;
    }
    if (auto stored = persistAttachment(a, row.GUID)) out.push_back(std::move(*stored));
  }
  return {std::move(out), !rows->empty()};
}

std::optional<transport::Attachment> Transport::persistAttachment(const AttachmentRow& a, const std::string& guid) {
  const std::string path = ExpandHome(a.Filename);
  auto data = ReadRegularFile(path, kMaxAttachmentBytes);
  if (!data.ok()) return std::nullopt;  // unreadable, vanished or too large
  const std::string name = a.TransferName.empty() ? base::BaseName(path) : a.TransferName;
  const std::string stored_name = inbox::SanitizeForFilename(guid) + "-" + base::BaseName(name);
  auto stored = inbox::Persist(opts_.InboxDir, stored_name, *data);
  if (!stored.ok()) return std::nullopt;

  transport::Attachment att;
  att.Kind = a.MimeType.rfind("image/", 0) == 0 ? transport::kAttachmentImage : transport::kAttachmentFile;
  att.Name = base::BaseName(*stored);
  att.MimeType = a.MimeType.empty() ? inbox::MimeFromExt(Ext(name)) : a.MimeType;
  att.URL = *stored;
  return att;
}

bool Transport::smsRefused(const MessageRow& row) const {
  return !opts_.AllowSms && (base::EqualFoldASCII(row.Service, "SMS") || base::EqualFoldASCII(row.HandleService, "SMS"));
}

bool Transport::mayAdmit(const MessageRow& row) const {
  if (smsRefused(row)) return false;
  return allowed_.empty() || allowed_.count(base::AsciiLower(base::TrimSpace(row.Handle))) > 0;
}

bool Transport::admitted(const base::Ctx& ctx, const MessageRow& row) {
  if (smsRefused(row)) return false;
  const std::string handle = base::AsciiLower(base::TrimSpace(row.Handle));
  pairing::Facts f;
  f.allow_all = opts_.AllowAll;
  // Group chats' guids read "<service>;+;<id>", one-to-one chats "<service>;-;<handle>".
  f.direct = row.ChatGUID.find(";+;") == std::string::npos;
  f.users_restricted = !allowed_.empty();
  f.user_listed = allowed_.count(handle) > 0;
  return pairing::Admit(opts_.Pairing, {"imessage", handle, row.ChatGUID}, f, [&](const std::string& text) {
    transport::OutboundMessage reply;
    reply.Text = text;
    return SendMessage(ctx, row.ChatGUID, reply).error();
  });
}

std::string Transport::syntheticMessageID() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch());
  return "osa:" + std::to_string(ns.count());
}

base::Result<std::string> Transport::SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                                 const transport::OutboundMessage& msg) {
  if (chat_id.empty()) return Error::New("imessage send: chatID required");
  const std::string text = RenderButtonsFallback(msg.Text, msg.Buttons);
  if (text.empty()) return Error::New("imessage send: empty outbound message");
  auto out = runScript_->Run(ctx, SendTextScript(text, chat_id));
  if (!out.ok()) return Error::Wrap("imessage send", out.error());
  return syntheticMessageID();
}

base::Result<std::string> Transport::SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                                    const transport::OutboundAttachment& att) {
  if (chat_id.empty()) return Error::New("imessage send attachment: chatID required");
  if (att.Path.empty()) return Error::New("imessage send attachment: path required");
  auto staged = stageAttachment(att.Path);
  if (!staged.ok()) return Error::Wrap("imessage send attachment", staged.error());
  auto out = runScript_->Run(ctx, SendFileScript(*staged, chat_id));
  if (!out.ok()) {
    std::error_code ec;
    std::filesystem::remove_all(base::DirName(*staged), ec);
    return Error::Wrap("imessage send attachment", out.error());
  }
  if (!att.Caption.empty()) {
    transport::OutboundMessage caption;
    caption.Text = att.Caption;
    (void)SendMessage(ctx, chat_id, caption);
  }
  return syntheticMessageID();
}

base::Result<std::string> Transport::stageAttachment(const std::string& path) {
  if (staging_dir_.empty()) return Error::New("stage " + path + ": resolve home dir: $HOME is not defined");
  if (Error e = base::MakeDirs(staging_dir_, 0700)) return Error::Wrap("stage " + path, e);
  PruneStaged(staging_dir_);
  std::string dir = base::Join(staging_dir_, "XXXXXX");
  if (mkdtemp(dir.data()) == nullptr) return base::SysError("stage " + path + ": mkdtemp " + dir, errno);
  std::string name = base::BaseName(path);
  if (name.empty() || name == "." || name == ".." || name == "/") name = "attachment";
  const std::string to = base::Join(dir, name);
  if (Error e = CopyRegularFile(path, to)) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return Error::Wrap("stage " + path, e);
  }
  return to;
}

base::Error Transport::EditMessage(const base::Ctx&, const std::string&, const std::string&,
                                   const transport::OutboundMessage&) {
  return Error::New("imessage: edit not supported");
}

// Messages offers no way to take back a sent message through AppleScript.
base::Error Transport::DeleteMessage(const base::Ctx&, const std::string&, const std::string&) {
  return Error::New("imessage: delete not supported");
}

base::Error Transport::EndStream(const base::Ctx&, const std::string&, const std::string&) { return Error(); }

base::Error Transport::ShowTyping(const base::Ctx&, const std::string&) { return Error(); }

}  // namespace parleyd::imessage
