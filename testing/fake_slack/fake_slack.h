// A local fake of Slack for tests: the Web API over HTTP/1.1 on 127.0.0.1
// (routes /api/<method>, form-encoded or JSON bodies, Bearer tokens, the
// answers' real JSON shapes), the pre-signed upload URLs of the three-step
// file upload, private file downloads that need the bot token, and Socket
// Mode on a local WebSocket server (fake_ws).
//
// Socket Mode behaves like the real service where the gateway depends on it:
// apps.connections.open (app-level token only) hands out a ws:// URL; each
// connection starts with "hello"; queued envelopes (events_api, interactive)
// are sent one by one, each after the previous one was acknowledged by its
// envelope_id (acks are what Slack waits for); an envelope
// whose connection ends before its ack arrived is sent again, same
// envelope_id and event_id, on the next connection with retry_attempt + 1.
// An app may hold 10 connections at once; one more gets a disconnect with
// reason too_many_websockets, and with Socket Mode turned off every
// connection gets one with link_disabled.
// Scripted steps: a "disconnect" message with a reason (the connection then
// waits for the client to close it), dropping the TCP connection, or sending
// the next envelope and dropping at once without reading the ack.
//
// As on Slack, a message text over 40,000 characters is refused with
// msg_too_long, and more than 50 blocks or a section text over 3,000
// characters with invalid_blocks; mentions that would ping (<!channel>,
// <@U...>) are recorded.
// Web API refusals ({"ok":false,"error":...}) and HTTP 429 answers with
// Retry-After can be scripted per method. As on Slack, chat.update without
// "blocks" keeps the message's previous blocks. A wrong token gets "invalid_auth".
// Every call is recorded.
//
// Thread safety: all operations are thread-safe; requests and socket
// connections are served on the servers' threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "testing/fake_telegram/http_server.h"
#include "testing/fake_ws/fake_ws.h"

namespace fake_slack {

using Json = nlohmann::json;

struct Call {
  std::string method;
  std::string token;  // from the Authorization header
  Json params = Json::object();  // form fields (strings) or the JSON body
};

struct Upload {
  std::string file_id;
  std::string filename;
  int64_t length = 0;
  std::string data;
  bool completed = false;
  std::string channel;
  std::string initial_comment;
};

class FakeSlack {
 public:
  explicit FakeSlack(std::string bot_token = "xoxb-1111-2222-botSECRET",
                     std::string app_token = "xapp-1-A111-3333-appSECRET");
  ~FakeSlack();
  FakeSlack(const FakeSlack&) = delete;
  FakeSlack& operator=(const FakeSlack&) = delete;

  base::Error Start();
  void Stop();

  std::string api_url() const;  // "http://127.0.0.1:<port>/api"
  const std::string& bot_token() const { return bot_token_; }
  const std::string& app_token() const { return app_token_; }
  const std::string& bot_user_id() const { return bot_user_id_; }

  // ---- Socket Mode ----
  // Queues an events_api envelope around the event (event_callback with an
  // event_id); returns the envelope_id.
  std::string PushEvent(Json event);
  // Queues an interactive envelope; returns the envelope_id.
  std::string PushInteractive(Json payload);
  // Queues a "disconnect" message with the reason.
  void PushDisconnect(const std::string& reason);
  // Queues a drop of the TCP connection.
  void PushDrop();
  // Queues an events_api envelope that is sent right before the connection
  // is dropped (its ack is never read); returns the envelope_id.
  std::string PushEventThenDrop(Json event);
  // An app has at most this many socket connections at once (Slack: 10);
  // one more is answered with a "too_many_websockets" disconnect.
  void SetMaxConnections(size_t n);
  // Slots taken by other programs with the same app token.
  void OccupyConnections(size_t n);
  // Socket Mode turned off for the app: the live connection and every later
  // one get a "link_disabled" disconnect.
  void DisableSocketMode();
  // Connections turned away (too many, or Socket Mode off), and when.
  size_t refused_connections() const;
  std::vector<std::chrono::steady_clock::time_point> refusal_times() const;
  bool WaitRefused(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The most connections of the client that were open at once.
  size_t most_live_connections() const;
  // Socket connections that got their hello.
  size_t connections() const;
  bool WaitConnections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Envelope IDs acknowledged, in order (one entry per ack received).
  std::vector<std::string> Acks() const;
  bool WaitAcked(const std::string& envelope_id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Envelopes sent (counting resends).
  size_t envelopes_sent() const;

  // ---- Web API ----
  void FailNext(const std::string& method, const std::string& error, int times = 1);
  void RateLimitNext(const std::string& method, int retry_after_seconds, int times = 1);
  // A private file served at <base>/files/<name>; returns its URL.
  std::string AddFile(const std::string& name, std::string data);
  std::vector<Call> Calls(const std::string& method = "") const;
  bool WaitForCalls(const std::string& method, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least n calls of any method were recorded.
  bool WaitForAnyCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Current text of a posted message ("" when unknown).
  std::string MessageText(const std::string& channel, const std::string& ts) const;
  Json MessageBlocks(const std::string& channel, const std::string& ts) const;
  std::set<std::string> Reactions(const std::string& channel, const std::string& ts) const;
  // ts of the messages posted in a channel, in order.
  std::vector<std::string> Posted(const std::string& channel) const;
  // Every mention Slack would have acted on (<!channel>, <!here>,
  // <!everyone>, <@U...>) in a posted or edited text or a file's comment.
  std::vector<std::string> Pings() const;
  // The text a reader sees of escaped mrkdwn (&amp; &lt; &gt; undone).
  static std::string Shown(std::string mrkdwn);
  std::vector<Upload> Uploads() const;
  int downloads() const;
  int unauthorized_downloads() const;

 private:
  struct Item {
    enum Kind { kEnvelope, kDisconnect, kDrop } kind = kEnvelope;
    Json envelope;
    bool drop_after = false;
  };
  struct Message {
    std::string text;
    Json blocks;
    std::set<std::string> reactions;
  };
  struct Failure {
    std::string error;
    int retry_after = -1;  // >= 0: an HTTP 429
    int times = 1;
  };

  void HandleHTTP(const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w);
  Json HandleMethod(const std::string& method, const Call& call, std::unique_lock<std::mutex>& lock);
  void Behave(fake_ws::Peer& peer);
  void BehaveLive(fake_ws::Peer& peer);
  std::string NextEnvelopeID();

  const std::string bot_token_;
  const std::string app_token_;
  const std::string bot_user_id_ = "UBOT01";
  fake_telegram::HttpServer http_;
  fake_ws::Server ws_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Item> items_;
  size_t connections_ = 0;
  size_t max_connections_ = 10;
  size_t occupied_ = 0;
  size_t live_ = 0;
  size_t most_live_ = 0;
  bool link_disabled_ = false;
  std::vector<std::chrono::steady_clock::time_point> refused_;
  size_t envelopes_sent_ = 0;
  std::vector<std::string> acks_;
  int64_t next_id_ = 1;
  std::map<std::string, std::deque<Failure>> failures_;
  std::vector<Call> calls_;
  std::map<std::pair<std::string, std::string>, Message> messages_;
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> upload_order_;
  std::map<std::string, std::string> files_;
  int downloads_ = 0;
  std::map<std::string, std::vector<std::string>> posted_;  // channel -> ts in order
  std::vector<std::string> pings_;
  int unauthorized_downloads_ = 0;
};

}  // namespace fake_slack
