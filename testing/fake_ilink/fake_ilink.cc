#include "testing/fake_ilink/fake_ilink.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/json.h"
#include "testing/fake_ilink/fake_ilink_internal.h"

namespace fake_ilink {

using fake_telegram::HttpRequest;
using fake_telegram::ResponseWriter;

namespace {

using internal::HexVal;
using internal::IEq;
using internal::ParseQuery;

bool ValidUIN(const std::string& v) {
  std::string dec(v.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(dec.data()),
                          reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
  if (v.empty() || n <= 0) return false;
  dec.resize(static_cast<size_t>(n));
  while (!dec.empty() && dec.back() == '\0') dec.pop_back();  // EVP_DecodeBlock keeps padding as zeros
  if (dec.empty() || dec.size() > 10) return false;
  for (char c : dec) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoull(dec) <= 0xFFFFFFFFull;
}

void ReplyJSON(ResponseWriter& w, int status, const Json& body) { w.Reply(status, "application/json", body.dump()); }

}  // namespace


std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (IEq(k, name)) return v;
  }
  return "";
}


FakeILink::FakeILink()
    : st_(std::make_unique<State>()),
      main_([this](const HttpRequest& r, ResponseWriter& w) { Handle("main", r, w); }),
      redirect_([this](const HttpRequest& r, ResponseWriter& w) { Handle("redirect", r, w); }),
      cdn_([this](const HttpRequest& r, ResponseWriter& w) { HandleCDN(r, w); }) {}

FakeILink::~FakeILink() { Stop(); }

base::Error FakeILink::Start() {
  if (base::Error e = main_.Start()) return e;
  if (base::Error e = redirect_.Start()) return e;
  return cdn_.Start();
}

void FakeILink::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    st_->stopping = true;
  }
  cv_.notify_all();
  main_.Stop();
  redirect_.Stop();
  cdn_.Stop();
}

std::string FakeILink::api_base_url() const { return main_.base_url(); }
std::string FakeILink::redirect_base_url() const { return redirect_.base_url(); }
std::string FakeILink::redirect_host() const { return "127.0.0.1:" + std::to_string(redirect_.port()); }
std::string FakeILink::cdn_base_url() const { return cdn_.base_url() + "/c2c"; }
std::string FakeILink::messaging_base_url() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->messaging_base.empty() ? main_.base_url() : st_->messaging_base;
}

void FakeILink::SetBotToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->bot_token = token;
}
std::string FakeILink::bot_token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->bot_token;
}
void FakeILink::SetMessagingBaseURL(const std::string& base) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->messaging_base = base;
}

bool FakeILink::WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& pred) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, pred);
}

// ---- QR ----

void FakeILink::ScriptQR(std::vector<QRStep> steps) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : steps) st_->qr_steps.push_back(std::move(s));
  }
  cv_.notify_all();
}
void FakeILink::SetQRHold(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->qr_hold = d;
}
int FakeILink::qr_issued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->qr_issued;
}
void FakeILink::FailQRIssue(int http_status, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->qr_fail_status = http_status;
  st_->qr_fail_times = times;
}

// ---- updates ----

void FakeILink::PushMessage(Json msg) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    st_->pending_msgs.push_back(std::move(msg));
  }
  cv_.notify_all();
}

void FakeILink::PushMessages(std::vector<Json> msgs) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Json& m : msgs) st_->pending_msgs.push_back(std::move(m));
  }
  cv_.notify_all();
}
void FakeILink::PushRawUpdates(std::string body) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    st_->raw_updates.push_back(std::move(body));
  }
  cv_.notify_all();
}
void FakeILink::FailUpdates(int http_status, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->update_fail_status = http_status;
  st_->update_fail_times = times;
}
void FakeILink::ExpireSession() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    st_->session_expired = true;
  }
  cv_.notify_all();
}
void FakeILink::SetUpdateHold(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->update_hold = d;
}
std::vector<std::string> FakeILink::PollCursors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->poll_cursors;
}
bool FakeILink::WaitPolls(size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor(timeout, [&] { return st_->poll_cursors.size() >= n; });
}

// ---- sends and typing ----

std::vector<SentMessage> FakeILink::Sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->sent;
}
bool FakeILink::WaitSent(size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor(timeout, [&] { return st_->sent.size() >= n; });
}
void FakeILink::FailSends(int http_status, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->send_fail_status = http_status;
  st_->send_fail_times = times;
}
void FakeILink::RefuseSends(int ret, std::string errmsg, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->send_refuse_ret = ret;
  st_->send_refuse_msg = std::move(errmsg);
  st_->send_refuse_times = times;
}
std::vector<TypingPost> FakeILink::Typing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->typing;
}
bool FakeILink::WaitTyping(size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor(timeout, [&] { return st_->typing.size() >= n; });
}
int FakeILink::tickets_issued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->tickets_issued;
}
void FakeILink::InvalidateTickets() {
  std::lock_guard<std::mutex> lock(mu_);
  st_->valid_tickets.clear();
}

// ---- serving ----

void FakeILink::Handle(const std::string& server, const HttpRequest& req, ResponseWriter& w) {
  std::unique_lock<std::mutex> lock(mu_);
  State& s = *st_;
  s.requests.push_back(Request{server, req.method, req.path, req.query, req.headers, req.body});
  cv_.notify_all();
  if (req.Header("iLink-App-Id").empty() || req.Header("iLink-App-ClientVersion").empty()) {
    ReplyJSON(w, 400, {{"ret", -1}, {"errmsg", "missing iLink headers"}});
    return;
  }
  auto query = ParseQuery(req.query);

  if (req.method == "GET" && req.path == "/ilink/bot/get_bot_qrcode") {
    if (s.qr_fail_times > 0) {
      s.qr_fail_times--;
      ReplyJSON(w, s.qr_fail_status, {{"ret", -1}, {"errmsg", "scripted failure"}});
      return;
    }
    if (query["bot_type"] != "3") {
      ReplyJSON(w, 400, {{"ret", -1}, {"errmsg", "bad bot_type"}});
      return;
    }
    std::string token = "qr-" + std::to_string(++s.qr_issued);
    ReplyJSON(w, 200, {{"ret", 0}, {"qrcode", token},
                       {"qrcode_img_content", "https://liteapp.weixin.qq.com/q/fake?qrcode=" + token}});
    return;
  }
  if (req.method == "GET" && req.path == "/ilink/bot/get_qrcode_status") {
    if (query["qrcode"].empty()) {
      ReplyJSON(w, 400, {{"ret", -1}, {"errmsg", "missing qrcode"}});
      return;
    }
    // Scripted steps answer only the newest code: a poll for an older one
    // (still in flight from a cancelled bind) must not use up the next
    // bind's steps.
    auto newest = [&] { return query["qrcode"] == "qr-" + std::to_string(s.qr_issued); };
    if (!cv_.wait_for(lock, s.qr_hold, [&] { return s.stopping || (newest() && !s.qr_steps.empty()); }) ||
        s.stopping) {
      ReplyJSON(w, 200, {{"status", "wait"}});
      return;
    }
    QRStep step = std::move(s.qr_steps.front());
    s.qr_steps.pop_front();
    if (step.delay.count() > 0) cv_.wait_for(lock, step.delay, [&] { return s.stopping; });
    if (step.http_status != 200) {
      ReplyJSON(w, step.http_status, {{"ret", -1}, {"errmsg", "scripted failure"}});
      return;
    }
    if (!step.raw.empty()) {
      w.Reply(200, "application/json", step.raw);
      return;
    }
    Json body = {{"status", step.status}};
    if (step.status == "confirmed") {
      body["bot_token"] = step.bot_token.empty() ? s.bot_token : step.bot_token;
      body["ilink_bot_id"] = step.ilink_bot_id.empty() ? bot_id() : step.ilink_bot_id;
      body["ilink_user_id"] = step.ilink_user_id.empty() ? user_id() : step.ilink_user_id;
      body["baseurl"] = step.baseurl.empty() ? (s.messaging_base.empty() ? main_.base_url() : s.messaging_base)
                                             : step.baseurl;
    }
    if (step.status == "scaned_but_redirect") {
      body["redirect_host"] = step.redirect_host == "redirect" ? redirect_host() : step.redirect_host;
    }
    ReplyJSON(w, 200, body);
    return;
  }
  if (req.method != "POST" || req.path.rfind("/ilink/bot/", 0) != 0) {
    ReplyJSON(w, 404, {{"ret", -1}, {"errmsg", "no such route"}});
    return;
  }
  if (req.Header("Authorization") != "Bearer " + s.bot_token) {
    ReplyJSON(w, 401, {{"ret", -1}, {"errmsg", "unauthorized"}});
    return;
  }
  if (!IEq(req.Header("AuthorizationType"), "ilink_bot_token") || !ValidUIN(req.Header("X-WECHAT-UIN")) ||
      req.Header("Content-Type") != "application/json") {
    ReplyJSON(w, 400, {{"ret", -1}, {"errmsg", "bad headers"}});
    return;
  }
  base::Result<Json> parsed = base::ParseJSON(req.body);
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("base_info") ||
      !(*parsed)["base_info"].is_object()) {
    ReplyJSON(w, 400, {{"ret", -1}, {"errmsg", "bad body"}});
    return;
  }
  const Json& body = *parsed;
  const std::string method = req.path.substr(std::string("/ilink/bot/").size());

  if (method == "getupdates") {
    s.poll_cursors.push_back(body.value("get_updates_buf", std::string("<missing>")));
    cv_.notify_all();
    if (s.session_expired) {
      ReplyJSON(w, 200, {{"ret", -14}, {"errcode", -14}, {"errmsg", "session timeout"}});
      return;
    }
    if (s.update_fail_times > 0) {
      s.update_fail_times--;
      ReplyJSON(w, s.update_fail_status, {{"ret", -1}, {"errmsg", "scripted failure"}});
      return;
    }
    // "cursor-N" has seen the batches up to N and the empty cursor none;
    // batches after it are answered again (the platform keeps what a cursor
    // has not passed, also when the poll that carried them was abandoned).
    // A cursor of another kind gets only what is new.
    const std::string given = body.value("get_updates_buf", std::string());
    size_t seen = given.empty() ? 0 : s.batches.size();
    if (given.rfind("cursor-", 0) == 0) {
      try {
        seen = std::min(s.batches.size(), static_cast<size_t>(std::stoul(given.substr(7))));
      } catch (...) {
      }
    }
    cv_.wait_for(lock, s.update_hold, [&] {
      return s.stopping || s.session_expired || !s.pending_msgs.empty() || !s.raw_updates.empty() ||
             seen < s.batches.size();
    });
    if (s.session_expired) {
      ReplyJSON(w, 200, {{"ret", -14}, {"errcode", -14}, {"errmsg", "session timeout"}});
      return;
    }
    if (!s.raw_updates.empty()) {
      std::string raw = std::move(s.raw_updates.front());
      s.raw_updates.pop_front();
      w.Reply(200, "application/json", raw);
      return;
    }
    Json batch = Json::array();
    while (!s.pending_msgs.empty()) {
      batch.push_back(std::move(s.pending_msgs.front()));
      s.pending_msgs.pop_front();
    }
    if (!batch.empty()) {
      s.batches.push_back(std::move(batch));
      s.cursor_seq++;
    }
    Json msgs = Json::array();
    for (size_t i = seen; i < s.batches.size(); i++) {
      for (const Json& m : s.batches[i]) msgs.push_back(m);
    }
    std::string cursor = s.cursor_seq == 0 ? given : "cursor-" + std::to_string(s.cursor_seq);
    ReplyJSON(w, 200, {{"ret", 0}, {"msgs", msgs}, {"get_updates_buf", cursor}, {"longpolling_timeout_ms", 35000}});
    return;
  }
  if (method == "sendmessage") {
    if (s.send_fail_times > 0) {
      s.send_fail_times--;
      ReplyJSON(w, s.send_fail_status, {{"ret", -1}, {"errmsg", "scripted failure"}});
      return;
    }
    if (s.send_refuse_times > 0) {
      s.send_refuse_times--;
      ReplyJSON(w, 200, {{"ret", s.send_refuse_ret}, {"errcode", s.send_refuse_ret}, {"errmsg", s.send_refuse_msg}});
      return;
    }
    const Json msg = body.contains("msg") && body["msg"].is_object() ? body["msg"] : Json::object();
    SentMessage m;
    m.to_user_id = msg.value("to_user_id", std::string());
    m.client_id = msg.value("client_id", std::string());
    m.context_token = msg.value("context_token", std::string());
    m.msg = msg;
    m.body = body;
    s.sent.push_back(std::move(m));
    cv_.notify_all();
    ReplyJSON(w, 200, {{"ret", 0}});
    return;
  }
  if (method == "getconfig") {
    std::string peer = body.value("ilink_user_id", std::string());
    if (peer.empty()) {
      ReplyJSON(w, 200, {{"ret", -1}, {"errmsg", "missing ilink_user_id"}});
      return;
    }
    std::string ticket = "ticket-" + peer + "-" + std::to_string(++s.tickets_issued);
    s.valid_tickets[peer].insert(ticket);
    ReplyJSON(w, 200, {{"ret", 0}, {"typing_ticket", ticket}});
    return;
  }
  if (method == "sendtyping") {
    TypingPost t;
    t.peer = body.value("ilink_user_id", std::string());
    t.ticket = body.value("typing_ticket", std::string());
    t.status = body.value("status", 0);
    auto it = s.valid_tickets.find(t.peer);
    if (it == s.valid_tickets.end() || it->second.count(t.ticket) == 0) {
      ReplyJSON(w, 400, {{"ret", -1}, {"errmsg", "invalid typing_ticket"}});
      return;
    }
    s.typing.push_back(std::move(t));
    cv_.notify_all();
    ReplyJSON(w, 200, {{"ret", 0}});
    return;
  }
  if (method == "getuploadurl") {
    if (!s.raw_upload_urls.empty()) {
      std::string raw = std::move(s.raw_upload_urls.front());
      s.raw_upload_urls.pop_front();
      w.Reply(200, "application/json", raw);
      return;
    }
    Upload u;
    u.filekey = body.value("filekey", std::string());
    u.aeskey_hex = body.value("aeskey", std::string());
    u.to_user_id = body.value("to_user_id", std::string());
    u.media_type = body.value("media_type", 0);
    u.rawsize = body.value("rawsize", int64_t{0});
    u.rawfilemd5 = body.value("rawfilemd5", std::string());
    u.filesize = body.value("filesize", int64_t{0});
    if (u.filekey.empty() || u.aeskey_hex.size() != 32 || u.filesize <= 0) {
      ReplyJSON(w, 200, {{"ret", -1}, {"errcode", -1}, {"errmsg", "bad getuploadurl request"}});
      return;
    }
    std::string param = "up-" + std::to_string(++s.upload_seq);
    std::string filekey = u.filekey;
    s.announced[param] = std::move(u);
    if (s.upload_full_url) {
      ReplyJSON(w, 200, {{"ret", 0},
                         {"upload_full_url",
                          cdn_.base_url() + "/c2c/upload?encrypted_query_param=" + param + "&filekey=" + filekey}});
    } else {
      ReplyJSON(w, 200, {{"ret", 0}, {"upload_param", param}});
    }
    return;
  }
  ReplyJSON(w, 404, {{"ret", -1}, {"errmsg", "no such method"}});
}

}  // namespace fake_ilink
