// A local fake of the Telegram Bot API for tests: HTTP/1.1 on 127.0.0.1 with
// an ephemeral port, serving /bot<token>/<method> and
// /file/bot<token>/<file_path>.
//
// It behaves like the real service where the transport depends on it:
// getUpdates long-polls until an update is queued (or its timeout, capped by
// SetLongPollCap), and an offset confirms (drops) every update below it; a
// wrong token gets 401 "Unauthorized"; HTML text is checked and malformed
// markup gets 400 "Bad Request: can't parse entities: ..."; an edit that
// changes nothing gets 400 "Bad Request: message is not modified: ...";
// uploads must be multipart with the file in the named part; a reaction
// outside the Bot API's fixed emoji list gets 400 "Bad Request:
// REACTION_INVALID". Failures can be scripted per method (API errors or raw
// HTTP answers such as a non-JSON 502). Every call is recorded with its
// parameters.
//
// A slow chat server: HoldSends() makes the fake hold every sendMessage and
// editMessageText. A held call is recorded at once (Calls and WaitForCalls see
// it) but is neither applied nor answered until the test releases it with
// ReleaseSends(n) (the n oldest held calls) or ResumeSends() (all of them, and
// stop holding). Released calls are applied and answered one at a time, in the
// order they arrived, so a test decides exactly what the client has seen.
// WaitForHeldSends(n) waits until n calls are held. No sleeps are involved;
// Stop drops held calls unanswered (their connections are closed). Example:
//
//   tg.HoldSends();
//   ... the agent answers; the bridge's sendMessage is now held ...
//   ASSERT_TRUE(tg.WaitForHeldSends(1));
//   tg.PushUpdate(...);      // the user writes again while the send hangs
//   tg.ResumeSends();        // the send completes, later edits pass at once
//
// Thread safety: all operations are thread-safe; requests are served on the
// server's connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "testing/fake_telegram/http_server.h"

namespace fake_telegram {

struct Call {
  std::string method;
  std::string token;
  std::string content_type;
  // JSON body, or the text fields of a multipart body (as strings).
  nlohmann::json params = nlohmann::json::object();
  // Every part of a multipart body, in order.
  std::vector<MultipartPart> parts;
};

struct Failure {
  std::string method;
  // Applies only to calls for which this holds; empty: every call.
  std::function<bool(const Call&)> when;
  int times = 1;  // negative: forever
  // An API refusal {"ok":false,"error_code":...,"description":...} ...
  int error_code = 400;
  std::string description;
  // ... or, when raw_body is set, this exact HTTP answer.
  int http_status = 0;
  std::optional<std::string> raw_body;
  // ... or, when set, no answer at all: the connection is dropped (a reset).
  bool reset = false;
};

class FakeTelegram {
 public:
  explicit FakeTelegram(std::string token = "123456:AAtest-SECRET-token");
  ~FakeTelegram();
  FakeTelegram(const FakeTelegram&) = delete;
  FakeTelegram& operator=(const FakeTelegram&) = delete;

  base::Error Start();
  void Stop();

  std::string base_url() const { return server_.base_url(); }
  const std::string& token() const { return token_; }

  void SetBotUsername(std::string username);
  // Longest time one getUpdates waits, whatever timeout it asks for.
  void SetLongPollCap(std::chrono::milliseconds cap);
  // Queues an update; assigns "update_id" when missing. Returns the ID.
  int64_t PushUpdate(nlohmann::json update);
  // Queues an update given as JSON text, sent byte for byte inside the result
  // list (for input a JSON library would refuse to build, such as a lone
  // surrogate escape). update_id is the ID that offsets are compared with.
  void PushRawUpdate(int64_t update_id, std::string json_text);
  // A file reachable through getFile(file_id) and its download path.
  void AddFile(const std::string& file_id, const std::string& file_path, std::string data);
  void Fail(Failure f);
  void FailNext(const std::string& method, int error_code, const std::string& description, int times = 1);
  void FailNextRaw(const std::string& method, int http_status, const std::string& body, int times = 1);

  // Holding sendMessage and editMessageText answers (see the top of this file).
  void HoldSends();
  void ReleaseSends(size_t n = 1);
  void ResumeSends();
  bool WaitForHeldSends(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  size_t held_sends() const;

  // Recorded calls, all or of one method, in arrival order.
  std::vector<Call> Calls(const std::string& method = "") const;
  // Waits until at least n calls of the method were recorded.
  bool WaitForCalls(const std::string& method, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until a getUpdates is held open waiting for updates.
  bool WaitForPollWaiting(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Highest offset any getUpdates has confirmed.
  int64_t confirmed_offset() const;
  size_t pending_updates() const;
  // Current text of a sent message ("" when unknown).
  std::string MessageText(const std::string& chat_id, int64_t message_id) const;
  int downloads() const;
  // The commands last accepted by setMyCommands (null before any).
  nlohmann::json commands() const;

 private:
  struct Message {
    std::string text;
    std::string markup;
  };
  struct QueuedUpdate {
    int64_t id;
    std::string json;
  };
  void Handle(const HttpRequest& req, ResponseWriter& w);
  void Answer(Call& call, const std::optional<Failure>& failure, ResponseWriter& w);
  void HandleMethod(const std::string& method, Call& call, ResponseWriter& w);
  // Blocks a held call until it is released and its turn has come; false
  // when the fake stops meanwhile.
  bool AwaitRelease(std::unique_lock<std::mutex>& lock, int64_t ticket);

  const std::string token_;
  HttpServer server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::string username_ = "parley_test_bot";
  std::chrono::milliseconds poll_cap_{std::chrono::seconds(60)};
  std::vector<QueuedUpdate> updates_;
  int64_t next_update_id_ = 1000;
  int64_t confirmed_ = 0;
  int polls_waiting_ = 0;
  std::map<std::string, std::pair<std::string, std::string>> files_;  // file_id -> (path, data)
  std::vector<Failure> failures_;
  std::vector<Call> calls_;
  std::map<std::pair<std::string, int64_t>, Message> messages_;
  int64_t next_message_id_ = 500;
  int downloads_ = 0;
  nlohmann::json commands_;
  // Held sends: tickets are handed out in arrival order; those below
  // released_ may go, one at a time, when next_answer_ reaches them.
  bool holding_ = false;
  int64_t next_ticket_ = 0;
  int64_t released_ = 0;
  int64_t next_answer_ = 0;
  size_t held_ = 0;
};

// Checks text the way Telegram checks parse_mode HTML: only b, strong, i, em,
// u, ins, s, strike, del, code, pre, a (href) and span tags, properly nested,
// attribute values quoted, and & only as &amp; &lt; &gt; &quot; or &#N;.
// Returns "" when valid, else a reason.
std::string CheckTelegramHTML(const std::string& text);

}  // namespace fake_telegram
