// A local fake of the Feishu/Lark open platform for tests: HTTP/1.1 on
// 127.0.0.1 (fake_telegram::HttpServer) with the tenant token endpoint and
// the REST routes the Feishu channel and the app registration use, with the
// platform's JSON shapes ({"code", "msg", "data"}), bearer tokens and error
// codes; and the long connection on a local WebSocket server (fake_ws)
// speaking the protobuf frames.
//
// Routes (the route names used by FailNext, RateLimitNext and Calls):
//   "token"          POST /open-apis/auth/v3/tenant_access_token/internal
//   "send"           POST /open-apis/im/v1/messages?receive_id_type=...
//   "reply"          POST /open-apis/im/v1/messages/:message_id/reply
//   "card.create"    POST /open-apis/cardkit/v1/cards
//   "card.settings"  PATCH /open-apis/cardkit/v1/cards/:card_id/settings
//   "card.content"   PUT /open-apis/cardkit/v1/cards/:card_id/elements/:element_id/content
//   "image.upload"   POST /open-apis/im/v1/images (multipart)
//   "file.upload"    POST /open-apis/im/v1/files (multipart)
//   "resource"       GET /open-apis/im/v1/messages/:message_id/resources/:file_key?type=...
//   "app.config"     PATCH /open-apis/application/v7/applications/:app_id/config
//   "ws.endpoint"    POST /callback/ws/endpoint
//   "registration"   POST /oauth/v1/app/registration (the accounts service's
//                    device-code exchange, form-encoded; Call::body holds the
//                    form fields; replies carry "error" instead of "code")
// A call without a valid token gets 99991663 (HTTP 400); a wrong app secret
// gets 10014 from "token" and 514 from "ws.endpoint". Card updates need a
// sequence above the card's last one (else 300317). A message showing an
// uploaded file must pair its msg_type with the upload's file_type ("media"
// for mp4, "audio" for opus, "file" otherwise; else 230055). A message or
// card request whose body exceeds 30 KB is refused (230025 for messages,
// 99992402 for cards). Unknown routes get 404.
//
// Long connection: "ws.endpoint" hands out ws://127.0.0.1:<port>/ws?device_id=
// ...&service_id=... and the ClientConfig (or, while RefuseHandshakes has
// refusals queued, a socket whose upgrade is refused with the platform's
// Handshake-* headers). Client pings are answered with
// pongs (whose payload is the pong config when one is set). Pushed events are
// sent one at a time, as one data frame or split into parts (message_id, sum,
// seq), each after the previous one was acknowledged with code 200; an event
// whose connection ends before its acknowledgement (or whose acknowledgement
// is scripted to be lost, or that is answered with another code) is sent again
// with the same event ID: on the same connection after redeliver_after, or on
// the next connection. Scripted steps: drop the TCP connection, or send the
// next event and drop at once.
//
// Thread safety: all operations are thread-safe; requests and socket
// connections are served on the servers' threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "testing/fake_telegram/http_server.h"
#include "testing/fake_ws/fake_ws.h"

namespace fake_feishu {

using Json = nlohmann::json;

// The platform's limit on the body of a card or card-message request (30 KB).
inline constexpr size_t kMaxCardRequestBytes = 30 * 1024;

struct Call {
  std::string route;
  std::string method;
  std::string path;
  std::string query;
  std::string token;  // bearer token, "" when none
  Json body = Json::object();  // the JSON body (or the multipart's text fields)
  std::vector<fake_telegram::MultipartPart> parts;
};

struct SentMessage {
  std::string message_id;
  std::string receive_id_type;
  std::string receive_id;  // chat ID (or the replied message's chat)
  std::string reply_to;    // replied message ID for "reply"
  std::string msg_type;
  std::string content;  // as sent (a JSON document as text)
};

struct Card {
  std::string card_id;
  std::string type;
  Json data;  // the card document
  std::vector<std::string> settings;  // settings documents, in call order
  std::map<std::string, std::string> elements;  // element ID -> last content
  std::vector<int64_t> sequences;  // every accepted sequence, in call order
  bool streaming = false;  // from the last settings "config.streaming_mode"
};

struct Upload {
  std::string key;   // image_key or file_key
  std::string kind;  // "image" or "file"
  std::string type;  // image_type or file_type
  std::string name;  // file_name (files)
  std::string data;
};

struct Ack {
  std::string event_id;
  std::string message_id;  // the frame's message_id header
  int code = 0;
  std::string biz_rt;
};

// One refused upgrade of the long connection: the HTTP status and the
// platform's headers ("Handshake-Status", "Handshake-Autherrcode",
// "Handshake-Msg"; each left out when empty).
struct HandshakeRefusal {
  int http_status = 400;
  std::string status;
  std::string auth_code;
  std::string msg;
};

struct EventOptions {
  int parts = 1;            // split the payload into this many data frames
  bool drop_after = false;  // drop the connection right after sending it
  int lose_acks = 0;        // acknowledgements to ignore before one counts
  bool reverse_parts = false;  // send the parts in reverse seq order
};

class FakeFeishu {
 public:
  explicit FakeFeishu(std::string app_id = "cli_test_app", std::string app_secret = "appSECRETvalue");
  ~FakeFeishu();
  FakeFeishu(const FakeFeishu&) = delete;
  FakeFeishu& operator=(const FakeFeishu&) = delete;

  base::Error Start();
  void Stop();

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  const std::string& app_id() const { return app_id_; }
  const std::string& app_secret() const { return app_secret_; }

  // ---- tokens ----
  void SetTokenExpire(int seconds);  // "expire" of later tokens (default 7200)
  // Every token issued so far is refused from now on (99991663).
  void InvalidateTokens();
  int token_requests() const;
  std::string last_token() const;

  // ---- scripted refusals ----
  // The next `times` calls of the route get {"code": code, "msg": msg} with
  // the HTTP status.
  void FailNext(const std::string& route, int64_t code, const std::string& msg, int times = 1,
                int http_status = 400);
  // The next `times` calls get HTTP 429, code 99991400 and
  // "x-ogw-ratelimit-reset: <reset_seconds>" (omitted when negative).
  void RateLimitNext(const std::string& route, int times = 1, int reset_seconds = 0);
  // The next `times` calls get a non-JSON body with the HTTP status.
  void GarbageNext(const std::string& route, int http_status, int times = 1);

  std::vector<Call> Calls(const std::string& route = "") const;
  bool WaitForCalls(const std::string& route, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // ---- state ----
  std::vector<SentMessage> Messages() const;
  std::optional<Card> GetCard(const std::string& card_id) const;
  std::vector<Upload> Uploads() const;
  // A message resource served by "resource".
  void AddResource(const std::string& message_id, const std::string& file_key, const std::string& type,
                   std::string data, std::string content_type = "application/octet-stream");
  // Later resources are sent in chunks of `chunk` bytes with `pause` before
  // each (a slow link); with stall_after >= 0 nothing more is sent after
  // that many bytes until Stop (a dead one). chunk 0: all at once.
  void SetResourcePace(size_t chunk, std::chrono::milliseconds pause, int64_t stall_after = -1);
  int resource_downloads() const;

  // ---- accounts service (app registration) ----
  // Reply to "action=begin" (default: a device code, a verification link on
  // this server, interval 5 and expires_in 600).
  void SetRegistrationBegin(Json reply);
  // Queues the reply to a later "action=poll"; with none queued a poll gets
  // {"error": "authorization_pending"}.
  void PushRegistrationPoll(Json reply);

  // ---- long connection ----
  // ClientConfig of later endpoint calls (keys "ReconnectCount",
  // "ReconnectInterval", "ReconnectNonce", "PingInterval").
  void SetClientConfig(Json config);
  // Payload of later pongs (null: pongs without payload).
  void SetPongConfig(Json config);
  // Unacknowledged events are sent again on the same connection after this
  // (zero: only on the next connection).
  void SetRedeliverAfter(std::chrono::milliseconds d);
  // The WebSocket server (refused upgrades and the like).
  fake_ws::Server& ws_server() { return ws_; }
  // The next endpoint calls hand out sockets whose upgrade is refused like
  // this, one refusal per call, in order; later calls connect as usual.
  void RefuseHandshakes(std::vector<HandshakeRefusal> refusals);

  // Queues an event payload (a whole 2.0-schema document); returns its event ID.
  std::string PushPayload(Json payload, EventOptions opts = {});
  // Queues an event of the type with the body under a fresh event ID.
  std::string PushEvent(const std::string& event_type, Json event, EventOptions opts = {});
  // Queues a drop of the TCP connection.
  void PushDrop();

  // A 2.0-schema payload.
  Json MakePayload(const std::string& event_type, Json event, const std::string& event_id) const;
  // The body of an "im.message.receive_v1" event.
  static Json MessageEvent(const std::string& chat_id, const std::string& chat_type, const std::string& open_id,
                           const std::string& message_id, const std::string& message_type, const Json& content,
                           const Json& mentions = Json::array());

  size_t connections() const;  // upgrades accepted
  bool WaitConnections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections whose behaviour is still running.
  size_t open_connections() const;
  bool WaitOpenConnections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<Ack> Acks() const;
  // Waits until the event was acknowledged with code 200.
  bool WaitAcked(const std::string& event_id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Data frames (parts) sent for the event, counting redeliveries.
  int deliveries(const std::string& event_id) const;
  int pings() const;
  bool WaitPings(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Upgrade targets as sent (path and query).
  std::vector<std::string> upgrade_targets() const;

  struct Item;
  struct Route;

 private:
  void HandleHTTP(const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w);
  void Behave(fake_ws::Peer& peer);

  const std::string app_id_;
  const std::string app_secret_;
  fake_telegram::HttpServer http_;
  fake_ws::Server ws_;
  fake_ws::Server refusing_;  // every upgrade refused (RefuseHandshakes)

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace fake_feishu
