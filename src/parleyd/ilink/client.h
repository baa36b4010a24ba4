// The gateway's client for the WeChat iLink bot API: binds a personal WeChat
// account by QR code (issue, status polling, refresh of expired codes, the
// data-centre redirect), long-polls for updates, sends text, typing
// indicators, images and files (media go encrypted through the WeChat CDN,
// see media.h), and downloads and decrypts inbound media.
//
// Every request carries "iLink-App-Id" and "iLink-App-ClientVersion"; POSTs
// add the JSON content type, "AuthorizationType: ilink_bot_token", a fresh
// random "X-WECHAT-UIN" and, once a token is known, "Authorization: Bearer".
// Every POST body carries "base_info": {"channel_version": ...}. Replies are
// read through base::ParseJSON. Failures begin with "ilink: " and name the
// call; a client-side deadline is a TimeoutError (polling loops treat it as
// an empty round), a non-2xx status an HTTPError with the whole body, an
// expired bot session ErrBotSessionTimeout() (compare with Error::Is, or use
// IsBotSessionTimeout). The bot token never appears in a log line or an
// error text.
//
// Thread safety: a Client is shared by the polling thread and every sender.
// Base URL and token are replaced atomically (SetCredentials may run while
// other calls are in flight); the typing-ticket cache has its own mutex,
// never held across a network call. All other members are fixed after New.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "parleyd/httpx/httpx.h"
#include "parleyd/ilink/types.h"
#include "parleyd/logx/logx.h"

namespace parleyd::ilink {

// The iLink API base URL used for binding when no override is given.
inline constexpr const char* kDefaultAPIBaseURL = "https://ilinkai.weixin.qq.com";
inline constexpr const char* kDefaultAppID = "bot";
inline constexpr const char* kDefaultChannelVersion = "2.1.7";
inline constexpr std::chrono::milliseconds kDefaultLongPollTimeout{35000};
inline constexpr std::chrono::milliseconds kDefaultAPITimeout{15000};
// Longest wait for one bind (QR codes and their status polls).
inline constexpr std::chrono::seconds kBindTimeout{480};
// The bot session expired: the account must be bound again.
inline constexpr int64_t kErrcodeSessionTimeout = -14;

// ---- errors ----

// A non-2xx answer: "ilink: %s HTTP %d: %s" (label, status, body). Found in
// an error's chain with As<HTTPError>().
struct HTTPError {
  std::string label;
  int status = 0;
  std::string body;
};
base::Error NewHTTPError(std::string label, int status, std::string body);

// A client-side deadline: "ilink: %s client-side timeout: %v" (label, cause);
// the cause stays reachable. Found with As<TimeoutError>().
struct TimeoutError {
  std::string label;
};
bool IsTimeoutError(const base::Error& e);

// "ilink: bot session timeout, re-login required".
const base::Error& ErrBotSessionTimeout();
// "ilink: client has no credentials, bind first".
const base::Error& ErrNoCredentials();
// True when ErrBotSessionTimeout() is in e's chain.
bool IsBotSessionTimeout(const base::Error& e);

// The deadline of the next long poll from a reply's "longpolling_timeout_ms":
// zero (keep the client's own) for a value that is not positive, else the
// value held within [kMinLongPoll, kMaxLongPoll], so that no answer can make
// the poll loop spin on instant deadlines or hang on an endless one.
inline constexpr std::chrono::milliseconds kMinLongPoll{5000};
inline constexpr std::chrono::milliseconds kMaxLongPoll{120000};
std::chrono::milliseconds SuggestedLongPoll(int64_t longpolling_timeout_ms);

// major*65536 + minor*256 + patch of "major.minor.patch"; each part read as a
// decimal integer (0 when unreadable or negative) cut to its low 8 bits.
uint32_t ClientVersion(std::string_view text);

// ---- HTTP ----

// Anything that executes an HTTP request.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual base::Result<httpx::Response> Do(const base::Ctx& ctx, const httpx::Request& req) const = 0;
};
// A plain HTTP client (httpx, http and https only, redirects followed)
// without an overall timeout: every call sets its own deadline.
std::shared_ptr<Doer> NewHTTPDoer();

// ---- the client ----

struct Options {
  std::shared_ptr<Doer> doer;             // null: NewHTTPDoer()
  std::string app_id;                     // empty: "bot"
  std::string channel_version;            // empty: "2.1.7"
  std::shared_ptr<logx::Logger> logger;   // null: drops everything
  std::chrono::milliseconds long_poll_timeout{0};  // zero: 35 s
  std::chrono::milliseconds api_timeout{0};        // zero: 15 s
  // Base of the bind calls (QR issue and status); empty: kDefaultAPIBaseURL.
  std::string api_base_url;
  // CDN base for upload URLs built from an upload parameter; empty: the
  // WeChat CDN (kDefaultCDNBaseURL of media.h).
  std::string cdn_base_url;
  // Pause between QR status polls and after a failed poll; zero: 1 s.
  std::chrono::milliseconds qr_poll_interval{0};
  // Longest bind; zero: kBindTimeout. The context's deadline applies too.
  std::chrono::milliseconds bind_timeout{0};
  // CDN upload retries sleep n times this before attempt n+1; zero: 500 ms.
  std::chrono::milliseconds upload_retry_step{0};
};

class Client {
 public:
  // Called for each QR status received (new_qr null, redirected_base empty),
  // once more after an expired code was replaced (status "expired", new_qr
  // the new code) and after a redirect (status "scaned_but_redirect",
  // redirected_base the new base).
  using StatusCallback =
      std::function<void(const QRStatus& status, const QRCode* new_qr, const std::string& redirected_base)>;

  // Applies the defaults; no network traffic.
  static std::shared_ptr<Client> New(Options opts = {});
  // New followed by SetCredentials.
  static std::shared_ptr<Client> Restore(const Credentials& creds, Options opts = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stores the base URL when non-empty and the token when non-empty; bot and
  // user IDs are not kept.
  void SetCredentials(const std::string& bot_token, const std::string& bot_id, const std::string& user_id,
                      const std::string& base_url);
  std::string base_url() const;
  bool has_credentials() const;  // both base URL and token are set
  const std::string& app_id() const { return app_id_; }
  const std::string& channel_version() const { return channel_version_; }
  uint32_t client_version() const { return client_version_; }
  const std::string& api_base_url() const { return api_base_url_; }
  // The CDN base override ("" when none).
  const std::string& cdn_base_url() const { return cdn_base_url_; }

  // ---- binding ----
  base::Result<QRCode> GenerateQR(const base::Ctx& ctx);
  base::Result<BindResult> WaitForBind(const base::Ctx& ctx, const QRCode& qr, StatusCallback on_status = nullptr);

  // ---- messaging (need credentials, else ErrNoCredentials()) ----

  // One long poll; a client-side deadline returns an empty reply with the
  // given cursor. errcode -14 fails with ErrBotSessionTimeout(). timeout
  // replaces the client's long-poll deadline when positive (the transport
  // passes the server's "longpolling_timeout_ms", SuggestedLongPoll).
  base::Result<GetUpdatesResp> GetUpdates(const base::Ctx& ctx, const std::string& cursor,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // Returns the client message ID ("orlix-wechat-" + 24 hex digits). A send
  // the platform answers with a non-zero "ret" or "errcode" fails with its
  // errmsg (also for SendImage and SendFile).
  base::Result<std::string> SendText(const base::Ctx& ctx, const std::string& peer, const std::string& text,
                                     const std::string& context_token);
  base::Error SendTyping(const base::Ctx& ctx, const std::string& peer, const std::string& context_token,
                         bool typing);

  // ---- media (client_media.cc) ----
  base::Result<std::string> SendImage(const base::Ctx& ctx, const std::string& peer, const std::string& plaintext,
                                      const std::string& context_token);
  base::Result<std::string> SendFile(const base::Ctx& ctx, const std::string& peer, const std::string& plaintext,
                                     const std::string& file_name, const std::string& context_token);
  // GET url (http or https only; 60 s; at most 100 MiB) and decrypt it with
  // the key text (ParseAESKey); an empty key returns the body unchanged.
  base::Result<std::string> DownloadAndDecrypt(const base::Ctx& ctx, const std::string& url,
                                               const std::string& aes_key);
  // POSTs ciphertext to a CDN upload URL (3 attempts on transport failures
  // and 5xx; 4xx fails at once) and returns the "x-encrypted-param" header.
  base::Result<std::string> UploadCiphertext(const base::Ctx& ctx, const std::string& url,
                                             const std::string& ciphertext);

 private:
  struct UploadResult {
    std::string encrypt_query_param;
    std::string aes_key;  // 16 raw bytes
    int64_t cipher_size = 0;
    int64_t plain_size = 0;
  };

  explicit Client(Options opts);

  base::Result<std::string> doHTTP(const base::Ctx& ctx, const std::string& method, const std::string& base,
                                   const std::string& endpoint, const std::string& body, const std::string& token,
                                   std::chrono::milliseconds deadline, const std::string& label);
  // Marshals req plus "base_info", POSTs it with the current token; returns
  // the raw reply body.
  base::Result<std::string> postJSON(const base::Ctx& ctx, const std::string& base, const std::string& endpoint,
                                     OJson req, std::chrono::milliseconds deadline, const std::string& label);
  base::Result<Json> getJSON(const base::Ctx& ctx, const std::string& base, const std::string& endpoint,
                             std::chrono::milliseconds deadline, const std::string& label);
  base::Result<QRStatusResp> pollQRStatus(const base::Ctx& ctx, const std::string& base, const std::string& token);
  base::Error requireCredentials(std::string* base, std::string* token) const;
  base::Result<std::string> typingTicket(const base::Ctx& ctx, const std::string& peer,
                                         const std::string& context_token);
  void invalidateTypingTicket(const std::string& peer);
  base::Result<std::string> sendSingleItem(const base::Ctx& ctx, const std::string& peer, MessageItem item,
                                           const std::string& context_token);
  // A sendmessage answer with a non-zero "ret" or "errcode" as an error
  // ("ilink: sendmessage ret=%d errcode=%d errmsg=%q"; -14 is
  // ErrBotSessionTimeout()).
  base::Error checkSendAnswer(const std::string& body) const;
  base::Result<UploadResult> uploadMedia(const base::Ctx& ctx, const std::string& peer, int media_type,
                                         const std::string& plaintext);
  std::string tokenNow() const;

  std::shared_ptr<Doer> httpc_;

  std::shared_ptr<Doer> cdn_httpc_;  // downloads: no redirects
  std::string app_id_;
  std::string channel_version_;
  uint32_t client_version_ = 0;
  std::chrono::milliseconds long_poll_timeout_;
  std::chrono::milliseconds api_timeout_;
  std::chrono::milliseconds qr_poll_interval_;
  std::chrono::milliseconds bind_timeout_;
  std::chrono::milliseconds upload_retry_step_;
  std::shared_ptr<logx::Logger> logger_;
  std::string api_base_url_;
  std::string cdn_base_url_;

  // Base URL and token, each read and replaced as a whole under cred_mu_.
  mutable std::mutex cred_mu_;
  std::string base_url_;
  std::string bot_token_;

  std::mutex typing_mu_;
  std::map<std::string, std::string> typing_tickets_;
};

}  // namespace parleyd::ilink
