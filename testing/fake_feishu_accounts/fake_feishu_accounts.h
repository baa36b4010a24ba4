// A local fake of the Feishu/Lark accounts service for tests of app
// registration: POST /oauth/v1/app/registration with a form body, actions
// "begin" (a device code, the verification links, interval and lifetime) and
// "poll" (scripted replies, "authorization_pending" when none is queued).
// Replies are JSON whatever the HTTP status, as on the real service; refusals
// carry "error" and "error_description". A poll with an unknown device code
// gets "invalid_grant". Every call is recorded with its form.
//
// Two instances stand for the Feishu and the Lark hosts; an instance that
// never saw "begin" accepts the device code of its peer (SetDeviceCode).
//
// Thread safety: all operations are thread-safe; requests are served on the
// server's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "testing/fake_telegram/http_server.h"

namespace fake_feishu_accounts {

using Json = nlohmann::json;

struct Call {
  std::string action;
  std::map<std::string, std::string> form;
  std::string content_type;
  std::string raw_body;
};

class FakeAccounts {
 public:
  FakeAccounts();
  ~FakeAccounts();
  FakeAccounts(const FakeAccounts&) = delete;
  FakeAccounts& operator=(const FakeAccounts&) = delete;

  base::Error Start();
  void Stop();
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // The begin reply's members (defaults: interval 5, expires_in 600, link
  // <base>/page/launcher?user_code=UC-1&flow=x).
  void SetBegin(int64_t interval, int64_t expires_in);
  void SetVerificationURI(std::string uri);
  // The next begin gets this refusal instead.
  void FailBegin(std::string error, std::string description);
  // The next begin reply is not JSON (HTTP status given).
  void GarbageBegin(int http_status);
  void SetDeviceCode(std::string code);
  std::string device_code() const;

  // Queues a poll reply (a whole JSON object).
  void QueuePoll(Json reply);
  // Shorthands: an "error" reply; a confirmation with credentials and
  // user_info.
  void QueuePollError(const std::string& error, const std::string& description = "");
  void QueueConfirm(const std::string& app_id, const std::string& app_secret, const std::string& open_id,
                    const std::string& tenant_brand);

  std::vector<Call> Calls(const std::string& action = "") const;
  bool WaitForCalls(const std::string& action, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void Handle(const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w);

  fake_telegram::HttpServer http_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string device_code_ = "DEV-CODE-1";
  bool begun_ = false;
  int64_t interval_ = 5, expires_in_ = 600;
  std::string verification_uri_;
  Json begin_failure_;
  int garbage_begin_ = 0;
  std::deque<Json> polls_;
  std::vector<Call> calls_;
};

// The text of a registration link's "addons" (gzip, then URL-safe base64
// without padding); "" when it does not inflate.
std::string DecodeAddons(const std::string& s);

}  // namespace fake_feishu_accounts
