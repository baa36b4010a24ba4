// A local fake of Discord for tests: the REST API under
// http://127.0.0.1:<port>/api/v10 and a gateway WebSocket server (ws://,
// API v10 JSON payloads), both on ephemeral ports.
//
// Gateway: every connection gets Hello with the configured heartbeat
// interval; heartbeats are acknowledged (unless switched off); Identify with
// the right token starts a new session answered by READY (bot user,
// session_id, resume_gateway_url); a wrong token is closed with 4004, and a
// scripted refusal closes every Identify with its code. Resume with the
// session's ID replays every event after the client's sequence number and
// then sends RESUMED; a stale session gets Invalid Session (d=false).
// Events (MESSAGE_CREATE, INTERACTION_CREATE, ...) are numbered in the
// session and delivered to the live, ready connection; events dispatched
// while no connection is live wait for the replay. The test can make the live
// connection Reconnect (op 7), invalidate the session (op 9), drop the TCP
// connection, close it with a code, and hold resumes until released (so an
// event can be dispatched while the client is certainly disconnected).
//
// REST: GET /gateway/bot, messages (create with JSON or multipart
// payload_json + files[n], edit, delete), typing, reactions (remove of an
// absent reaction: 404 Unknown Emoji), interaction callbacks and a CDN route
// /attachments/<name> for files registered with ServeFile. Every answer
// carries X-RateLimit-* headers; 429 answers can be scripted per route. A
// message reference to an unknown message fails with 400 unless
// fail_if_not_exists is false. Requests can be held open until released (a
// long send or download in flight). The Authorization header must be "Bot " +
// token (401 otherwise). A PUT, POST or PATCH without Content-Length (or a
// chunked body) is refused with 411, as Discord's edge does. Every call is
// recorded.
//
// Thread safety: all operations are thread-safe; connections and requests are
// served on the servers' own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "testing/fake_telegram/http_server.h"
#include "testing/fake_ws/fake_ws.h"

namespace fake_discord {

using Json = nlohmann::json;

struct Call {
  std::string method;
  std::string path;  // without the /api/v10 prefix, percent-decoded
  std::string authorization;
  Json body;  // JSON body, or payload_json of a multipart body; null when none
  std::vector<fake_telegram::MultipartPart> files;
};

struct StoredMessage {
  std::string channel_id;
  std::string content;
  Json components = Json::array();
  std::vector<std::string> files;
};

class FakeDiscord {
 public:
  explicit FakeDiscord(std::string token = "fake-bot-token.SECRET.part");
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  base::Error Start();
  void Stop();

  std::string api_base() const { return http_.base_url() + "/api/v10"; }
  std::string gateway_url() const { return gw_.url("/"); }
  const std::string& token() const { return token_; }
  static std::string bot_id() { return "900000000000000001"; }

  // ---- gateway ----
  void SetHeartbeatInterval(std::chrono::milliseconds interval);
  void SetAckHeartbeats(bool ack);
  // Every later Identify is closed with this code (0: accept again).
  void RefuseIdentify(int close_code, std::string reason = "refused");
  // Numbers the event in the session and delivers it (now or on replay).
  void Dispatch(const std::string& type, Json data);
  // A direct message (guild_id empty) or guild message from a user.
  Json MakeMessage(const std::string& id, const std::string& channel, const std::string& user,
                   const std::string& content, const std::string& guild = "") const;
  Json MakeButtonPress(const std::string& id, const std::string& channel, const std::string& user,
                       const std::string& message_id, const std::string& custom_id,
                       const std::string& guild = "") const;
  void SendReconnect();
  void SendInvalidSession(bool resumable);
  void DropConnection();
  void CloseConnection(int code, std::string reason = "");
  // Resumes wait (unanswered) while held; released ones go on.
  void HoldResumes(bool hold);

  int identifies() const;
  int resumes() const;
  int heartbeats() const;
  int ready_connections() const;   // connections that got READY or RESUMED
  std::vector<Json> resume_payloads() const;
  std::vector<Json> identify_payloads() const;
  std::vector<fake_ws::CloseFrame> client_closes() const { return gw_.closes(); }
  bool WaitClientCloses(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return gw_.WaitCloses(n, timeout);
  }
  // Waits until pred holds (checked on every change); false on timeout.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitReadyConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitFor([&] { return ready_connections() >= n; }, timeout);
  }
  int held_resumes() const;

  // ---- REST ----
  // The next `times` calls of method on paths starting with path_prefix get
  // 429 with retry_after seconds (global or per route).
  void Script429(const std::string& method, const std::string& path_prefix, double retry_after, bool global,
                 int times = 1);
  // A file served at /attachments/<name>; returns its URL.
  std::string ServeFile(const std::string& name, std::string data);
  // Requests of method on paths starting with path_prefix (REST paths
  // without /api/v10, or "/attachments/..." of the CDN) are held unanswered
  // until ReleaseHeld; held() counts those waiting now.
  void HoldRequests(const std::string& method, const std::string& path_prefix);
  void ReleaseHeld();
  int held() const;
  std::vector<Call> Calls(const std::string& method = "", const std::string& path_prefix = "") const;
  bool WaitForCalls(const std::string& method, const std::string& path_prefix, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Messages the bot has (the last state after edits).
  std::map<std::string, StoredMessage> Messages() const;
  // "channel/message/emoji" of every reaction present now.
  std::set<std::string> Reactions() const;
  int rate_limited() const;
  // PUT/POST/PATCH requests refused with 411 for want of a Content-Length.
  int length_required() const;

 private:
  struct Event {
    int64_t seq;
    std::string type;
    Json data;
  };
  struct Command {
    enum Kind { kReconnect, kInvalid, kDrop, kClose } kind;
    bool resumable = false;
    int code = 0;
    std::string reason;
  };
  void Serve(fake_ws::Peer& peer);
  void Handle(const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w);
  Json Reply(const Call& call, int* status);
  std::string NextID();
  void Notify();

  const std::string token_;
  fake_telegram::HttpServer http_;
  fake_ws::Server gw_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  // gateway
  std::chrono::milliseconds interval_{41250};
  bool ack_ = true;
  int refuse_code_ = 0;
  std::string refuse_reason_;
  std::string session_id_;
  int sessions_ = 0;
  int64_t seq_ = 0;
  std::vector<Event> events_;          // of the current session
  std::vector<Event> before_session_;  // dispatched before any session
  int live_conn_ = 0;                  // connection number that is ready, 0: none
  int next_conn_ = 0;
  std::deque<Command> commands_;
  bool hold_resumes_ = false;
  int held_ = 0;
  int identifies_ = 0, resumes_ = 0, heartbeats_ = 0, ready_conns_ = 0;
  std::vector<Json> resume_payloads_, identify_payloads_;
  // REST
  struct Scripted {
    std::string method, prefix;
    double retry_after;
    bool global;
    int times;
  };
  std::vector<Scripted> limits_;
  int rate_limited_ = 0;
  int length_required_ = 0;
  std::vector<std::pair<std::string, std::string>> holds_;  // method, path prefix
  int held_requests_ = 0;
  std::vector<Call> calls_;
  std::map<std::string, StoredMessage> messages_;
  std::set<std::string> reactions_;
  std::map<std::string, std::string> files_;
  int64_t next_id_ = 1300000000000000000;
};

}  // namespace fake_discord
