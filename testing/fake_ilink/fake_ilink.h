// A local fake of the WeChat iLink bot API and of the WeChat CDN for tests,
// on 127.0.0.1 (three HTTP servers: the main "data centre", a second one that
// a bind can be redirected to, and the CDN).
//
// iLink (routes under /ilink/bot/, the real JSON shapes):
// - get_bot_qrcode issues codes "qr-1", "qr-2", ... with the image content
//   "https://liteapp.weixin.qq.com/q/fake?qrcode=qr-N". get_qrcode_status
//   answers the scripted steps in order (ScriptQR), on whichever data centre
//   it is asked, to polls for the newest code (older codes only ever wait);
//   with no step left it holds the poll (qr_hold, default 200 ms, or until a
//   step is scripted) and answers "wait". A "confirmed" step
//   answers the bot token, bot ID, user ID and messaging base configured
//   here unless the step gives its own.
// - getupdates, sendmessage, getconfig, sendtyping and getuploadurl need
//   "Authorization: Bearer <bot token>" (else HTTP 401) and the iLink
//   headers (else HTTP 400). getupdates holds the poll until messages are
//   pushed (PushMessage) or update_hold passes (default 200 ms), and answers
//   cursors "cursor-1", "cursor-2", ...; a poll with an older "cursor-N" (or
//   the empty cursor) gets every batch after N again, as the platform keeps
//   what a cursor has not passed. Sends answered with a non-zero "ret" (RefuseSends) deliver
//   nothing. ExpireSession makes every later poll
//   answer errcode -14. Sends, typing posts and upload-URL calls are recorded.
//   Typing tickets are "ticket-<peer>-<n>"; InvalidateTickets makes the
//   outstanding ones refused (HTTP 400) so a client must fetch again.
// - Every request is recorded with the server that answered it.
// CDN (routes <cdn_base_url>/upload and /download): uploads are stored as
// they came (ciphertext) with the file key and the AES key that the
// upload-URL call announced, and answered with "x-encrypted-param"
// "dl-<n>"; downloads serve stored ciphertext by that parameter. Upload
// statuses can be scripted (ScriptUploadStatuses: 5xx and 4xx answers before
// the real one). PutEncrypted stores plaintext encrypted under a fresh key
// (OpenSSL, independent of the client's code) so a test can deliver an image;
// ServeRaw serves bytes at a plain URL (for items that carry their own url).
//
// Thread safety: all operations are thread-safe; requests are served on the
// servers' threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "testing/fake_telegram/http_server.h"

namespace fake_ilink {

using Json = nlohmann::json;

// One scripted answer of get_qrcode_status.
struct QRStep {
  std::string status;         // "wait", "scaned", "expired", "confirmed", "scaned_but_redirect", ...
  std::string redirect_host;  // for "scaned_but_redirect"; "redirect" means the fake's second server
  // For "confirmed": empty members take the fake's own values.
  std::string bot_token, ilink_bot_id, ilink_user_id, baseurl;
  int http_status = 200;  // another status answers that status with an error body
  std::string raw;        // when set: answered as is (status 200)
  std::chrono::milliseconds delay{0};  // held this long before answering
};

struct Request {
  std::string server;  // "main", "redirect" or "cdn"
  std::string method;
  std::string path;
  std::string query;
  fake_telegram::HttpHeaders headers;
  std::string body;
  std::string Header(const std::string& name) const;
};

struct SentMessage {
  std::string to_user_id;
  std::string client_id;
  std::string context_token;
  Json msg;   // the whole "msg" object
  Json body;  // the whole request body
};

struct TypingPost {
  std::string peer;
  std::string ticket;
  int status = 0;
};

struct Upload {
  std::string filekey;
  std::string aeskey_hex;  // as announced by getuploadurl ("" when unknown)
  std::string to_user_id;
  int media_type = 0;
  int64_t rawsize = 0;
  std::string rawfilemd5;
  int64_t filesize = 0;
  std::string ciphertext;
  std::string encrypted_param;  // answered in x-encrypted-param
};

// What PutEncrypted stored.
struct StoredMedia {
  std::string encrypted_param;
  std::string aes_key_hex;     // 32 lower-case hex digits
  std::string aes_key_base64;  // base64 of the hex text, as peers send it
  std::string download_url;    // full CDN download URL
};

class FakeILink {
 public:
  FakeILink();
  ~FakeILink();
  FakeILink(const FakeILink&) = delete;
  FakeILink& operator=(const FakeILink&) = delete;

  base::Error Start();
  void Stop();

  std::string api_base_url() const;       // "http://127.0.0.1:<main port>"
  std::string redirect_base_url() const;  // "http://127.0.0.1:<redirect port>"
  std::string redirect_host() const;      // "127.0.0.1:<redirect port>"
  std::string cdn_base_url() const;       // "http://127.0.0.1:<cdn port>/c2c"
  std::string messaging_base_url() const;  // where "confirmed" points (default: api_base_url())

  // Credentials answered by "confirmed" and required by messaging calls.
  void SetBotToken(const std::string& token);
  std::string bot_token() const;
  std::string bot_id() const { return "fakebot@im.bot"; }
  std::string user_id() const { return "owner@im.wechat"; }
  void SetMessagingBaseURL(const std::string& base);

  // ---- QR ----
  void ScriptQR(std::vector<QRStep> steps);
  void SetQRHold(std::chrono::milliseconds d);
  int qr_issued() const;  // get_bot_qrcode calls answered
  void FailQRIssue(int http_status, int times = 1);

  // ---- updates ----
  // Queues one message for the next poll (a WeixinMessage JSON object).
  void PushMessage(Json msg);
  // Queues messages that the next poll answers together, as one batch.
  void PushMessages(std::vector<Json> msgs);
  // Queues a raw reply body for the next poll (answered as is, status 200).
  void PushRawUpdates(std::string body);
  // Answers the next `times` polls with this HTTP status.
  void FailUpdates(int http_status, int times = 1);
  void ExpireSession();
  void SetUpdateHold(std::chrono::milliseconds d);
  // Cursors ("get_updates_buf") sent by the client, one per poll.
  std::vector<std::string> PollCursors() const;
  bool WaitPolls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // ---- sends and typing ----
  std::vector<SentMessage> Sent() const;
  bool WaitSent(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void FailSends(int http_status, int times = 1);
  // Answers the next `times` sends with HTTP 200 and {"ret": ret, "errcode":
  // ret, "errmsg": errmsg}, as the platform refuses a send; nothing is
  // delivered.
  void RefuseSends(int ret, std::string errmsg, int times = 1);
  std::vector<TypingPost> Typing() const;
  bool WaitTyping(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int tickets_issued() const;
  void InvalidateTickets();

  // ---- uploads and the CDN ----
  // upload_full_url in the getuploadurl reply instead of upload_param.
  void SetUploadFullURL(bool on);
  // Answers the next getuploadurl with this raw body.
  void PushRawUploadURL(std::string body);
  // Statuses the CDN answers to the next uploads before storing one.
  void ScriptUploadStatuses(std::vector<int> statuses);
  std::vector<Upload> Uploads() const;
  // Decrypts an upload with the announced key (AES-128-ECB, PKCS#7).
  base::Result<std::string> DecryptUpload(const Upload& u) const;
  StoredMedia PutEncrypted(const std::string& plaintext);
  // Stores raw bytes at <cdn>/raw/<name>; returns the URL.
  std::string ServeRaw(const std::string& name, std::string data);
  // Serves `size` zero bytes at <cdn>/zeros/<name>, streamed (for caps).
  std::string ServeZeros(const std::string& name, int64_t size);
  int downloads() const;
  // While on, CDN downloads are held unanswered (until off or Stop).
  void HoldDownloads(bool on);

  std::vector<Request> Requests() const;

 private:
  struct State;
  void Handle(const std::string& server, const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w);
  void HandleCDN(const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w);
  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& pred) const;

  std::unique_ptr<State> st_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  fake_telegram::HttpServer main_;
  fake_telegram::HttpServer redirect_;
  fake_telegram::HttpServer cdn_;
};

}  // namespace fake_ilink
