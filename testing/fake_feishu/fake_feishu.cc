#include "testing/fake_feishu/fake_feishu.h"

#include <algorithm>

#include "base/json.h"
#include "testing/fake_feishu/state.h"

namespace fake_feishu {

namespace {

using fake_telegram::HttpRequest;
using fake_telegram::ResponseWriter;

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    out[fake_telegram::PercentDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : fake_telegram::PercentDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::string FormDecode(std::string_view s) { return fake_telegram::PercentDecode(s, true); }

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    if (next > at) out.push_back(fake_telegram::PercentDecode(path.substr(at, next - at)));
    at = next + 1;
  }
  return out;
}

std::string Str(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

void ReplyJSON(ResponseWriter& w, int status, const Json& body, const fake_telegram::HttpHeaders& extra = {}) {
  fake_telegram::HttpHeaders headers = extra;
  headers.emplace_back("X-Tt-Logid", "fake-log-id");
  w.Reply(status, "application/json; charset=utf-8", body.dump(), headers);
}

Json OK(Json data) { return Json{{"code", 0}, {"msg", "success"}, {"data", std::move(data)}}; }
Json Refusal(int64_t code, const std::string& msg) { return Json{{"code", code}, {"msg", msg}}; }

// The route name of a request, with its path parameters.
std::string RouteOf(const HttpRequest& req, std::vector<std::string>* params) {
  auto seg = Segments(req.path);
  auto is = [&](std::initializer_list<const char*> want) {
    if (seg.size() != want.size()) return false;
    size_t i = 0;
    for (const char* w : want) {
      if (std::string_view(w) != "*" && seg[i] != w) return false;
      if (std::string_view(w) == "*") params->push_back(seg[i]);
      i++;
    }
    return true;
  };
  const std::string& m = req.method;
  if (m == "POST" && is({"open-apis", "auth", "v3", "tenant_access_token", "internal"})) return "token";
  if (m == "POST" && is({"open-apis", "im", "v1", "messages"})) return "send";
  if (m == "POST" && is({"open-apis", "im", "v1", "messages", "*", "reply"})) return "reply";
  if (m == "POST" && is({"open-apis", "cardkit", "v1", "cards"})) return "card.create";
  if (m == "PATCH" && is({"open-apis", "cardkit", "v1", "cards", "*", "settings"})) return "card.settings";
  if (m == "PUT" && is({"open-apis", "cardkit", "v1", "cards", "*", "elements", "*", "content"})) return "card.content";
  if (m == "POST" && is({"open-apis", "im", "v1", "images"})) return "image.upload";
  if (m == "POST" && is({"open-apis", "im", "v1", "files"})) return "file.upload";
  if (m == "GET" && is({"open-apis", "im", "v1", "messages", "*", "resources", "*"})) return "resource";
  if (m == "PATCH" && is({"open-apis", "application", "v7", "applications", "*", "config"})) return "app.config";
  if (m == "POST" && is({"callback", "ws", "endpoint"})) return "ws.endpoint";
  if (m == "POST" && is({"oauth", "v1", "app", "registration"})) return "registration";
  params->clear();
  return "";
}

}  // namespace

FakeFeishu::FakeFeishu(std::string app_id, std::string app_secret)
    : app_id_(std::move(app_id)),
      app_secret_(std::move(app_secret)),
      http_([this](const HttpRequest& req, ResponseWriter& w) { HandleHTTP(req, w); }),
      ws_([this](fake_ws::Peer& p) { Behave(p); }),
      refusing_([](fake_ws::Peer&) {}),
      st_(std::make_unique<State>()) {}

FakeFeishu::~FakeFeishu() { Stop(); }

base::Error FakeFeishu::Start() {
  if (base::Error e = ws_.Start()) return e;
  if (base::Error e = refusing_.Start()) return e;
  return http_.Start();
}

void FakeFeishu::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    st_->stopping = true;
    cv_.notify_all();
  }
  ws_.Stop();
  refusing_.Stop();
  http_.Stop();
}

void FakeFeishu::RefuseHandshakes(std::vector<HandshakeRefusal> refusals) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& r : refusals) st_->handshake_refusals.push_back(std::move(r));
}

std::string FakeFeishu::base_url() const { return http_.base_url(); }

void FakeFeishu::SetTokenExpire(int seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->token_expire = seconds;
}

void FakeFeishu::InvalidateTokens() {
  std::lock_guard<std::mutex> lock(mu_);
  st_->valid_tokens.clear();
}

int FakeFeishu::token_requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->token_requests;
}

std::string FakeFeishu::last_token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->last_token;
}

void FakeFeishu::FailNext(const std::string& route, int64_t code, const std::string& msg, int times,
                          int http_status) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->failures[route].push_back(Failure{Failure::kAPI, code, msg, http_status, -1, times});
}

void FakeFeishu::RateLimitNext(const std::string& route, int times, int reset_seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->failures[route].push_back(
      Failure{Failure::kRateLimit, 99991400, "request trigger frequency limit", 429, reset_seconds, times});
}

void FakeFeishu::GarbageNext(const std::string& route, int http_status, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->failures[route].push_back(Failure{Failure::kGarbage, 0, "", http_status, -1, times});
}

std::vector<Call> FakeFeishu::Calls(const std::string& route) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Call> out;
  for (const Call& c : st_->calls) {
    if (route.empty() || c.route == route) out.push_back(c);
  }
  return out;
}

bool FakeFeishu::WaitForCalls(const std::string& route, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(st_->calls.begin(), st_->calls.end(),
                                             [&](const Call& c) { return route.empty() || c.route == route; })) >= n;
  });
}

std::vector<SentMessage> FakeFeishu::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->messages;
}

std::optional<Card> FakeFeishu::GetCard(const std::string& card_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = st_->cards.find(card_id);
  if (it == st_->cards.end()) return std::nullopt;
  return it->second;
}

std::vector<Upload> FakeFeishu::Uploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->uploads;
}

void FakeFeishu::AddResource(const std::string& message_id, const std::string& file_key, const std::string& type,
                             std::string data, std::string content_type) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->resources[{message_id, file_key, type}] = std::move(data);
  st_->resource_types[{message_id, file_key, type}] = std::move(content_type);
}

void FakeFeishu::SetResourcePace(size_t chunk, std::chrono::milliseconds pause, int64_t stall_after) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->resource_chunk = chunk;
  st_->resource_pause = pause;
  st_->resource_stall_after = stall_after;
}

int FakeFeishu::resource_downloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->downloads;
}

void FakeFeishu::SetRegistrationBegin(Json reply) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->registration_begin = std::move(reply);
}

void FakeFeishu::PushRegistrationPoll(Json reply) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->registration_polls.push_back(std::move(reply));
}

void FakeFeishu::HandleHTTP(const HttpRequest& req, ResponseWriter& w) {
  std::vector<std::string> params;
  const std::string route = RouteOf(req, &params);
  if (route.empty()) {
    ReplyJSON(w, 404, Refusal(404, "404 page not found"));
    return;
  }
  Call call;
  call.route = route;
  call.method = req.method;
  call.path = req.path;
  call.query = req.query;
  std::string auth = req.Header("Authorization");
  if (auth.rfind("Bearer ", 0) == 0) call.token = auth.substr(7);
  std::string ctype = req.Header("Content-Type");
  if (ctype.find("multipart/form-data") != std::string::npos) {
    if (base::Error e = fake_telegram::ParseMultipart(ctype, req.body, &call.parts)) {
      ReplyJSON(w, 400, Refusal(99992402, "field validation failed: " + e.message()));
      return;
    }
    for (const auto& p : call.parts) {
      if (p.filename.empty()) call.body[p.name] = p.data;
    }
  } else if (ctype.find("application/x-www-form-urlencoded") != std::string::npos) {
    std::string_view q = req.body;
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      size_t eq = pair.find('=');
      call.body[FormDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  } else if (!req.body.empty()) {
    auto parsed = base::ParseJSON(req.body);
    if (!parsed.ok()) {
      ReplyJSON(w, 400, Refusal(9499, "Bad Request"));
      return;
    }
    call.body = *parsed;
  }
  auto query = ParseQuery(req.query);
  // Card and card-message requests are limited to 30 KB.
  const bool card_route = route == "send" || route == "reply" || route == "card.create" ||
                          route == "card.settings" || route == "card.content";
  const bool oversize = card_route && req.body.size() > kMaxCardRequestBytes;

  std::unique_lock<std::mutex> lock(mu_);
  st_->calls.push_back(call);
  if (oversize) {
    cv_.notify_all();
    lock.unlock();
    if (route == "send" || route == "reply") {
      ReplyJSON(w, 400, Refusal(230025, "The length of the message content reaches its limit."));
    } else {
      ReplyJSON(w, 400, Refusal(99992402, "field validation failed: request body exceeds 30 KB"));
    }
    return;
  }
  cv_.notify_all();
  auto& fails = st_->failures[route];
  if (!fails.empty()) {
    Failure f = fails.front();
    if (--fails.front().times <= 0) fails.pop_front();
    lock.unlock();
    switch (f.kind) {
      case Failure::kAPI:
        ReplyJSON(w, f.http_status, Refusal(f.code, f.msg));
        return;
      case Failure::kRateLimit: {
        fake_telegram::HttpHeaders extra;
        if (f.reset_seconds >= 0) extra.emplace_back("x-ogw-ratelimit-reset", std::to_string(f.reset_seconds));
        ReplyJSON(w, 429, Refusal(f.code, f.msg), extra);
        return;
      }
      case Failure::kGarbage:
        w.Reply(f.http_status, "text/html", "<html><body>Bad Gateway</body></html>");
        return;
    }
  }

  if (route == "token") {
    st_->token_requests++;
    if (Str(call.body, "app_id") != app_id_ || Str(call.body, "app_secret") != app_secret_) {
      lock.unlock();
      ReplyJSON(w, 400, Refusal(10014, "app secret invalid"));
      return;
    }
    std::string token = "t-fake" + std::to_string(st_->next_token++);
    st_->valid_tokens.insert(token);
    st_->last_token = token;
    Json body = {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token}, {"expire", st_->token_expire}};
    lock.unlock();
    ReplyJSON(w, 200, body);
    return;
  }
  if (route == "ws.endpoint") {
    if (Str(call.body, "AppID") != app_id_ || Str(call.body, "AppSecret") != app_secret_) {
      lock.unlock();
      ReplyJSON(w, 200, Refusal(514, "auth failed"));
      return;
    }
    int64_t device = st_->next_device++;
    const std::string target = "/ws?device_id=dev" + std::to_string(device) + "&service_id=" +
                               std::to_string(1000 + device) + "&ticket=tk" + std::to_string(device);
    std::string url = ws_.url(target);
    if (!st_->handshake_refusals.empty()) {
      // The client connects right after this answer, before the next call.
      HandshakeRefusal r = std::move(st_->handshake_refusals.front());
      st_->handshake_refusals.pop_front();
      fake_ws::Headers headers;
      if (!r.status.empty()) headers.emplace_back("Handshake-Status", r.status);
      if (!r.auth_code.empty()) headers.emplace_back("Handshake-Autherrcode", r.auth_code);
      if (!r.msg.empty()) headers.emplace_back("Handshake-Msg", r.msg);
      refusing_.RefuseUpgrades(r.http_status, "", std::move(headers));
      url = refusing_.url(target);
    }
    Json body = OK(Json{{"URL", url}, {"ClientConfig", st_->client_config}});
    lock.unlock();
    ReplyJSON(w, 200, body);
    return;
  }
  if (route == "registration") {
    std::string action = Str(call.body, "action");
    Json reply;
    if (action == "begin") {
      reply = st_->registration_begin;
      if (reply.is_null()) {
        std::string base = http_.base_url();
        reply = Json{{"device_code", "dc_fake1"},
                     {"verification_uri", base + "/verify"},
                     {"verification_uri_complete", base + "/verify?user_code=ABCD-EFGH"},
                     {"user_code", "ABCD-EFGH"},
                     {"interval", 5},
                     {"expires_in", 600}};
      }
    } else if (action == "poll") {
      if (Str(call.body, "device_code").empty()) {
        reply = Json{{"error", "invalid_request"}, {"error_description", "device_code is required"}};
      } else if (st_->registration_polls.empty()) {
        reply = Json{{"error", "authorization_pending"}};
      } else {
        reply = st_->registration_polls.front();
        st_->registration_polls.pop_front();
      }
    } else {
      reply = Json{{"error", "invalid_request"}, {"error_description", "unknown action"}};
    }
    lock.unlock();
    ReplyJSON(w, reply.contains("error") && reply["error"] != "authorization_pending" && reply["error"] != "slow_down"
                     ? 400 : 200, reply);
    return;
  }
  if (!st_->valid_tokens.count(call.token)) {
    lock.unlock();
    ReplyJSON(w, 400, Refusal(99991663, "Invalid access token for authorization. Please make a request with token attached."));
    return;
  }

  auto invalid = [&](const std::string& why) {
    lock.unlock();
    ReplyJSON(w, 400, Refusal(99992402, "field validation failed: " + why));
  };
  if (route == "send" || route == "reply") {
    SentMessage m;
    m.msg_type = Str(call.body, "msg_type");
    m.content = Str(call.body, "content");
    if (route == "send") {
      m.receive_id_type = query["receive_id_type"];
      m.receive_id = Str(call.body, "receive_id");
      static const std::set<std::string> kTypes = {"open_id", "user_id", "union_id", "email", "chat_id"};
      if (!kTypes.count(m.receive_id_type)) return invalid("receive_id_type");
      if (m.receive_id.empty()) return invalid("receive_id");
    } else {
      m.reply_to = params[0];
      for (const auto& prev : st_->messages) {
        if (prev.message_id == m.reply_to) m.receive_id = prev.receive_id;
      }
    }
    if (m.msg_type.empty()) return invalid("msg_type");
    auto content = base::ParseJSON(m.content);
    if (!content.ok()) return invalid("content is not JSON");
    if (m.msg_type == "file" || m.msg_type == "media" || m.msg_type == "audio") {
      // The platform pairs the upload's file_type with the message type:
      // mp4 with "media", opus with "audio", anything else with "file".
      const std::string key = Str(*content, "file_key");
      for (const Upload& up : st_->uploads) {
        if (up.kind != "file" || up.key != key) continue;
        const std::string want = up.type == "mp4" ? "media" : up.type == "opus" ? "audio" : "file";
        if (want != m.msg_type) {
          lock.unlock();
          ReplyJSON(w, 400, Refusal(230055, "The type of file upload does not match the type of message being sent."));
          return;
        }
      }
    }
    m.message_id = "om_fake" + std::to_string(st_->next_message++);
    st_->messages.push_back(m);
    Json data = {{"message_id", m.message_id}, {"chat_id", m.receive_id}, {"msg_type", m.msg_type},
                 {"body", {{"content", m.content}}}, {"sender", {{"id", app_id_}, {"id_type", "app_id"},
                                                               {"sender_type", "app"}}}};
    if (!m.reply_to.empty()) data["parent_id"] = m.reply_to;
    lock.unlock();
    ReplyJSON(w, 200, OK(data));
    return;
  }
  if (route == "card.create") {
    if (Str(call.body, "type") != "card_json") return invalid("type");
    auto doc = base::ParseJSON(Str(call.body, "data"));
    if (!doc.ok() || !doc->is_object()) return invalid("data is not a card");
    Card card;
    card.card_id = "card_fake" + std::to_string(st_->next_card++);
    card.type = "card_json";
    card.data = *doc;
    std::string id = card.card_id;
    st_->cards[id] = std::move(card);
    lock.unlock();
    ReplyJSON(w, 200, OK(Json{{"card_id", id}}));
    return;
  }
  if (route == "card.settings" || route == "card.content") {
    auto it = st_->cards.find(params[0]);
    if (it == st_->cards.end()) {
      lock.unlock();
      ReplyJSON(w, 400, Refusal(300302, "card not found"));
      return;
    }
    Card& card = it->second;
    auto seq = call.body.find("sequence");
    if (seq == call.body.end() || !seq->is_number_integer()) return invalid("sequence");
    int64_t n = seq->get<int64_t>();
    if (!card.sequences.empty() && n <= card.sequences.back()) {
      lock.unlock();
      ReplyJSON(w, 400, Refusal(300317, "sequence number compare failed"));
      return;
    }
    if (route == "card.settings") {
      std::string settings = Str(call.body, "settings");
      auto doc = base::ParseJSON(settings);
      if (!doc.ok() || !doc->is_object()) return invalid("settings");
      card.sequences.push_back(n);
      card.settings.push_back(settings);
      const Json& cfg = doc->contains("config") ? (*doc)["config"] : Json();
      if (cfg.is_object() && cfg.contains("streaming_mode") && cfg["streaming_mode"].is_boolean()) {
        card.streaming = cfg["streaming_mode"].get<bool>();
      }
    } else {
      const std::string& element = params[1];
      bool found = false;
      const Json* els = nullptr;
      if (card.data.contains("body") && card.data["body"].is_object() && card.data["body"].contains("elements")) {
        els = &card.data["body"]["elements"];
      }
      if (els && els->is_array()) {
        for (const Json& e : *els) found = found || Str(e, "element_id") == element;
      }
      if (!found) {
        lock.unlock();
        ReplyJSON(w, 400, Refusal(300309, "element not found"));
        return;
      }
      card.sequences.push_back(n);
      card.elements[element] = Str(call.body, "content");
    }
    lock.unlock();
    ReplyJSON(w, 200, OK(Json::object()));
    return;
  }
  if (route == "image.upload" || route == "file.upload") {
    bool image = route == "image.upload";
    Upload up;
    up.kind = image ? "image" : "file";
    up.type = Str(call.body, image ? "image_type" : "file_type");
    up.name = Str(call.body, "file_name");
    bool have = false;
    for (const auto& p : call.parts) {
      if (p.name == (image ? "image" : "file") && !p.filename.empty()) {
        up.data = p.data;
        have = true;
      }
    }
    if (up.type.empty() || !have || (!image && up.name.empty())) return invalid(image ? "image" : "file");
    if (up.data.empty()) {
      lock.unlock();
      ReplyJSON(w, 400, Refusal(234010, "File's size can't be 0."));
      return;
    }
    up.key = (image ? "img_v3_fake" : "file_v3_fake") + std::to_string(st_->next_key++);
    std::string key = up.key;
    st_->uploads.push_back(std::move(up));
    lock.unlock();
    ReplyJSON(w, 200, OK(Json{{image ? "image_key" : "file_key", key}}));
    return;
  }
  if (route == "resource") {
    auto it = st_->resources.find({params[0], params[1], query["type"]});
    if (it == st_->resources.end()) {
      lock.unlock();
      ReplyJSON(w, 400, Refusal(234003, "File not in msg."));
      return;
    }
    st_->downloads++;
    std::string data = it->second;
    const std::string ctype = st_->resource_types[{params[0], params[1], query["type"]}];
    const size_t chunk = st_->resource_chunk;
    const auto pause = st_->resource_pause;
    const int64_t stall_after = st_->resource_stall_after;
    if (chunk == 0) {
      lock.unlock();
      w.Reply(200, ctype, data);
      return;
    }
    if (!w.BeginChunked(200, ctype)) return;
    for (size_t at = 0; at < data.size(); at += chunk) {
      if (stall_after >= 0 && static_cast<int64_t>(at) >= stall_after) {
        cv_.wait(lock, [&] { return st_->stopping; });
        w.Abort();
        return;
      }
      if (cv_.wait_for(lock, pause, [&] { return st_->stopping; })) return;
      lock.unlock();
      bool ok = w.WriteChunk(std::string_view(data).substr(at, chunk));
      lock.lock();
      if (!ok) return;
    }
    lock.unlock();
    w.EndChunked();
    return;
  }
  if (route == "app.config") {
    if (params[0] != app_id_) {
      lock.unlock();
      ReplyJSON(w, 400, Refusal(210501, "app not found"));
      return;
    }
    const Json& ev = call.body.contains("event") ? call.body["event"] : Json();
    if (!ev.is_object() || Str(ev, "subscription_type").empty()) return invalid("event");
    lock.unlock();
    ReplyJSON(w, 200, OK(Json::object()));
    return;
  }
  lock.unlock();
  ReplyJSON(w, 404, Refusal(404, "404 page not found"));
}

}  // namespace fake_feishu
