#include "testing/fake_discord/fake_discord.h"

#include <cstdio>

#include "base/json.h"

namespace fake_discord {

namespace {

using fake_telegram::HttpRequest;
using fake_telegram::ResponseWriter;

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    if (next > at) parts.push_back(path.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

fake_telegram::HttpHeaders RateHeaders(const std::string& bucket, int remaining, double reset_after) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", reset_after);
  return {{"X-RateLimit-Limit", "50"},
          {"X-RateLimit-Remaining", std::to_string(remaining)},
          {"X-RateLimit-Reset-After", buf},
          {"X-RateLimit-Bucket", bucket}};
}

}  // namespace

FakeDiscord::FakeDiscord(std::string token)
    : token_(std::move(token)),
      http_([this](const HttpRequest& req, ResponseWriter& w) { Handle(req, w); }),
      gw_([this](fake_ws::Peer& p) { Serve(p); }) {}

FakeDiscord::~FakeDiscord() { Stop(); }

base::Error FakeDiscord::Start() {
  if (base::Error e = http_.Start()) return e;
  return gw_.Start();
}

void FakeDiscord::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  gw_.Stop();
  http_.Stop();
}

void FakeDiscord::Notify() { cv_.notify_all(); }

bool FakeDiscord::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return pred();
    }
  }
}

// ---- gateway --------------------------------------------------------------

void FakeDiscord::SetHeartbeatInterval(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(mu_);
  interval_ = interval;
}
void FakeDiscord::SetAckHeartbeats(bool ack) {
  std::lock_guard<std::mutex> lock(mu_);
  ack_ = ack;
}
void FakeDiscord::RefuseIdentify(int close_code, std::string reason) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_code_ = close_code;
  refuse_reason_ = std::move(reason);
}
void FakeDiscord::HoldResumes(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold_resumes_ = hold;
  }
  Notify();
}

void FakeDiscord::Dispatch(const std::string& type, Json data) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (session_id_.empty()) {
      before_session_.push_back(Event{0, type, std::move(data)});
    } else {
      events_.push_back(Event{++seq_, type, std::move(data)});
    }
  }
  Notify();
}

Json FakeDiscord::MakeMessage(const std::string& id, const std::string& channel, const std::string& user,
                              const std::string& content, const std::string& guild) const {
  Json m = {{"id", id},
            {"channel_id", channel},
            {"author", {{"id", user}, {"username", "user" + user}, {"discriminator", "0"}}},
            {"content", content},
            {"timestamp", "2026-12-15T10:00:00.000000+00:00"},
            {"tts", false},
            {"mention_everyone", false},
            {"mentions", Json::array()},
            {"mention_roles", Json::array()},
            {"attachments", Json::array()},
            {"embeds", Json::array()},
            {"pinned", false},
            {"type", 0}};
  if (!guild.empty()) {
    m["guild_id"] = guild;
    m["member"] = {{"roles", Json::array()}, {"joined_at", "2026-01-01T00:00:00.000000+00:00"}};
  }
  return m;
}

Json FakeDiscord::MakeButtonPress(const std::string& id, const std::string& channel, const std::string& user,
                                  const std::string& message_id, const std::string& custom_id,
                                  const std::string& guild) const {
  Json u = {{"id", user}, {"username", "user" + user}, {"discriminator", "0"}};
  Json in = {{"id", id},
             {"application_id", bot_id()},
             {"type", 3},
             {"token", "interaction-token-" + id},
             {"version", 1},
             {"channel_id", channel},
             {"message", {{"id", message_id}, {"channel_id", channel}}},
             {"data", {{"custom_id", custom_id}, {"component_type", 2}}}};
  if (guild.empty()) {
    in["user"] = u;
  } else {
    in["guild_id"] = guild;
    in["member"] = {{"user", u}, {"roles", Json::array()}};
  }
  return in;
}

void FakeDiscord::SendReconnect() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(Command{Command::kReconnect});
  }
  Notify();
}
void FakeDiscord::SendInvalidSession(bool resumable) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(Command{Command::kInvalid, resumable});
  }
  Notify();
}
void FakeDiscord::DropConnection() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(Command{Command::kDrop});
  }
  Notify();
}
void FakeDiscord::CloseConnection(int code, std::string reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(Command{Command::kClose, false, code, std::move(reason)});
  }
  Notify();
}

int FakeDiscord::identifies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return identifies_;
}
int FakeDiscord::resumes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resumes_;
}
int FakeDiscord::heartbeats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heartbeats_;
}
int FakeDiscord::ready_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ready_conns_;
}
int FakeDiscord::held_resumes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}
std::vector<Json> FakeDiscord::resume_payloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resume_payloads_;
}
std::vector<Json> FakeDiscord::identify_payloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return identify_payloads_;
}

// One gateway connection: Hello, then the client's payloads and the test's
// commands in turn; events are sent once the connection is ready.
void FakeDiscord::Serve(fake_ws::Peer& peer) {
  auto send = [&](const Json& j) { return !peer.Send(fake_ws::Message{false, j.dump()}); };
  int conn = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = ++next_conn_;
  }
  if (!send(Json{{"op", 10}, {"d", {{"heartbeat_interval", interval_.count()}}}})) return;
  bool ready = false;
  int64_t sent_upto = 0;
  auto end_live = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    if (live_conn_ == conn) live_conn_ = 0;
    Notify();
  };
  for (;;) {
    // Commands and pending events for the live connection.
    std::vector<Event> out;
    std::optional<Command> cmd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      if (ready && live_conn_ == conn) {
        if (!commands_.empty()) {
          cmd = commands_.front();
          commands_.pop_front();
        }
        for (const Event& e : events_) {
          if (e.seq > sent_upto) out.push_back(e);
        }
      }
    }
    for (const Event& e : out) {
      if (!send(Json{{"op", 0}, {"s", e.seq}, {"t", e.type}, {"d", e.data}})) return end_live();
      sent_upto = e.seq;
    }
    if (cmd) {
      switch (cmd->kind) {
        case Command::kReconnect:
          send(Json{{"op", 7}, {"d", nullptr}});
          break;
        case Command::kInvalid:
          send(Json{{"op", 9}, {"d", cmd->resumable}});
          break;
        case Command::kDrop:
          end_live();
          peer.Drop();
          return;
        case Command::kClose:
          end_live();
          (void)peer.Close(cmd->code, cmd->reason);
          return;
      }
    }
    if (!peer.Readable(std::chrono::milliseconds(20))) continue;
    auto msg = peer.Read();
    if (!msg.ok()) return end_live();
    auto parsed = base::ParseJSON(msg->data);
    if (!parsed.ok() || !parsed->is_object()) continue;
    const Json& p = *parsed;
    int op = p.value("op", -1);
    Json d = p.contains("d") ? p["d"] : Json();
    if (op == 1) {
      bool ack;
      {
        std::lock_guard<std::mutex> lock(mu_);
        heartbeats_++;
        ack = ack_;
      }
      Notify();
      if (ack && !send(Json{{"op", 11}})) return end_live();
    } else if (op == 2) {
      int refuse = 0;
      std::string reason;
      Json ready_msg;
      {
        std::lock_guard<std::mutex> lock(mu_);
        identifies_++;
        identify_payloads_.push_back(d);
        const Json props = d.is_object() ? d.value("properties", Json()) : Json();
        auto prop_ok = [&](const char* k) { return props.is_object() && props.contains(k) && props[k].is_string(); };
        if (!d.is_object() || d.value("token", "") != token_) {
          refuse = 4004;
          reason = "Authentication failed.";
        } else if (!prop_ok("os") || !prop_ok("browser") || !prop_ok("device")) {
          refuse = 4002;
          reason = "Error while decoding payload.";
        } else if (refuse_code_ != 0) {
          refuse = refuse_code_;
          reason = refuse_reason_;
        } else {
          session_id_ = "session-" + std::to_string(++sessions_);
          seq_ = 0;
          events_.clear();
          ready_msg = {{"op", 0},
                       {"s", ++seq_},
                       {"t", "READY"},
                       {"d",
                        {{"v", 10},
                         {"user", {{"id", bot_id()}, {"username", "parley-bot"}, {"bot", true}}},
                         {"guilds", Json::array()},
                         {"session_id", session_id_},
                         {"resume_gateway_url", gw_.url("/")},
                         {"application", {{"id", bot_id()}, {"flags", 0}}}}}};
          for (Event& e : before_session_) events_.push_back(Event{++seq_, e.type, std::move(e.data)});
          before_session_.clear();
          live_conn_ = conn;
          ready_conns_++;
        }
      }
      Notify();
      if (refuse) {
        (void)peer.Close(refuse, reason);
        return;
      }
      if (!send(ready_msg)) return end_live();
      ready = true;
      sent_upto = 1;
    } else if (op == 6) {
      std::unique_lock<std::mutex> lock(mu_);
      resumes_++;
      resume_payloads_.push_back(d);
      held_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return stopping_ || !hold_resumes_; });
      held_--;
      if (stopping_) return;
      int64_t from = d.is_object() ? d.value("seq", int64_t{-1}) : -1;
      bool ok = d.is_object() && d.value("token", "") == token_ && !session_id_.empty() &&
                d.value("session_id", "") == session_id_ && from >= 0 && from <= seq_;
      if (!ok) {
        lock.unlock();
        Notify();
        send(Json{{"op", 9}, {"d", false}});
        continue;
      }
      std::vector<Event> replay;
      for (const Event& e : events_) {
        if (e.seq > from) replay.push_back(e);
      }
      live_conn_ = conn;
      ready_conns_++;
      lock.unlock();
      Notify();
      for (const Event& e : replay) {
        if (!send(Json{{"op", 0}, {"s", e.seq}, {"t", e.type}, {"d", e.data}})) return end_live();
        sent_upto = e.seq;
      }
      if (replay.empty()) sent_upto = from;
      if (!send(Json{{"op", 0}, {"s", nullptr}, {"t", "RESUMED"}, {"d", Json::object()}})) return end_live();
      ready = true;
    }
  }
}

// ---- REST -------------------------------------------------------------------

void FakeDiscord::Script429(const std::string& method, const std::string& path_prefix, double retry_after,
                            bool global, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  limits_.push_back(Scripted{method, path_prefix, retry_after, global, times});
}

std::string FakeDiscord::ServeFile(const std::string& name, std::string data) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[name] = std::move(data);
  return http_.base_url() + "/attachments/" + name;
}

std::vector<Call> FakeDiscord::Calls(const std::string& method, const std::string& path_prefix) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if ((method.empty() || c.method == method) && c.path.rfind(path_prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

bool FakeDiscord::WaitForCalls(const std::string& method, const std::string& path_prefix, size_t n,
                               std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Calls(method, path_prefix).size() >= n; }, timeout);
}

std::map<std::string, StoredMessage> FakeDiscord::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

std::set<std::string> FakeDiscord::Reactions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reactions_;
}

int FakeDiscord::length_required() const {
  std::lock_guard<std::mutex> lock(mu_);
  return length_required_;
}

int FakeDiscord::rate_limited() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rate_limited_;
}

std::string FakeDiscord::NextID() { return std::to_string(++next_id_); }

void FakeDiscord::HoldRequests(const std::string& method, const std::string& path_prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  holds_.emplace_back(method, path_prefix);
}

void FakeDiscord::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    holds_.clear();
  }
  Notify();
}

int FakeDiscord::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_requests_;
}

void FakeDiscord::Handle(const HttpRequest& req, ResponseWriter& w) {
  {
    const std::string path = fake_telegram::PercentDecode(
        req.path.rfind("/api/v10", 0) == 0 ? req.path.substr(std::string("/api/v10").size()) : req.path);
    std::unique_lock<std::mutex> lock(mu_);
    auto matches = [&] {
      for (const auto& [m, prefix] : holds_) {
        if (m == req.method && path.rfind(prefix, 0) == 0) return true;
      }
      return false;
    };
    if (matches()) {
      held_requests_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return stopping_ || !matches(); });
      held_requests_--;
      cv_.notify_all();
      if (stopping_) return w.Abort();
    }
  }
  if (req.method == "GET" && req.path.rfind("/attachments/", 0) == 0) {
    std::string name = req.path.substr(std::string("/attachments/").size());
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) return w.Reply(404, "text/plain", "not found");
    return w.Reply(200, "application/octet-stream", it->second);
  }
  if ((req.method == "PUT" || req.method == "POST" || req.method == "PATCH") && req.Header("Content-Length").empty() &&
      req.Header("Transfer-Encoding").empty()) {
    // Discord's edge, like most HTTP/1.1 servers, wants the length of a
    // body method's body, also when it is empty.
    {
      std::lock_guard<std::mutex> lock(mu_);
      length_required_++;
    }
    Notify();
    return w.Reply(411, "text/html", "<html><head><title>411 Length Required</title></head></html>");
  }
  const std::string prefix = "/api/v10";
  if (req.path.rfind(prefix, 0) != 0) return w.Reply(404, "application/json", R"({"message": "404: Not Found", "code": 0})");
  Call call;
  call.method = req.method;
  call.path = fake_telegram::PercentDecode(req.path.substr(prefix.size()));
  call.authorization = req.Header("Authorization");
  std::string ct = req.Header("Content-Type");
  if (ct.rfind("multipart/form-data", 0) == 0) {
    std::vector<fake_telegram::MultipartPart> parts;
    if (!fake_telegram::ParseMultipart(ct, req.body, &parts)) {
      for (auto& part : parts) {
        if (part.name == "payload_json") {
          auto pj = base::ParseJSON(part.data);
          if (pj.ok()) call.body = *pj;
        } else if (!part.filename.empty()) {
          call.files.push_back(std::move(part));
        }
      }
    }
  } else if (!req.body.empty()) {
    auto pj = base::ParseJSON(req.body);
    if (pj.ok()) call.body = *pj;
  }
  const bool is_callback = call.path.rfind("/interactions/", 0) == 0;
  const std::string bucket = "bucket-" + call.method + "-" + (Split(call.path).empty() ? "" : Split(call.path)[0]);
  std::unique_lock<std::mutex> lock(mu_);
  calls_.push_back(call);
  cv_.notify_all();
  if (!is_callback && call.authorization != "Bot " + token_) {
    lock.unlock();
    return w.Reply(401, "application/json", R"({"message": "401: Unauthorized", "code": 0})",
                   RateHeaders(bucket, 49, 1.0));
  }
  for (Scripted& s : limits_) {
    if (s.times != 0 && s.method == call.method && call.path.rfind(s.prefix, 0) == 0) {
      if (s.times > 0) s.times--;
      rate_limited_++;
      Json body = {{"message", "You are being rate limited."}, {"retry_after", s.retry_after}, {"global", s.global}};
      auto headers = RateHeaders(bucket, 0, s.retry_after);
      headers.emplace_back("Retry-After", std::to_string(static_cast<int>(s.retry_after + 0.999)));
      headers.emplace_back("X-RateLimit-Scope", s.global ? "global" : "user");
      if (s.global) headers.emplace_back("X-RateLimit-Global", "true");
      lock.unlock();
      return w.Reply(429, "application/json", body.dump(), headers);
    }
  }
  int status = 200;
  Json answer = Reply(call, &status);
  lock.unlock();
  if (status == 204) return w.Reply(204, "", "", RateHeaders(bucket, 49, 1.0));
  w.Reply(status, "application/json", answer.dump(), RateHeaders(bucket, 49, 1.0));
}

// Answers a recorded call (lock held).
Json FakeDiscord::Reply(const Call& call, int* status) {
  auto parts = Split(call.path);
  auto unknown = [&](int code, const std::string& what) {
    *status = 404;
    return Json{{"message", "Unknown " + what}, {"code", code}};
  };
  if (call.method == "GET" && call.path == "/gateway/bot") {
    return Json{{"url", gw_.url("")},
                {"shards", 1},
                {"session_start_limit", {{"total", 1000}, {"remaining", 999}, {"reset_after", 14400000},
                                         {"max_concurrency", 1}}}};
  }
  if (parts.size() == 4 && parts[0] == "interactions" && parts[3] == "callback" && call.method == "POST") {
    *status = 204;
    return Json();
  }
  if (parts.size() < 2 || parts[0] != "channels") return unknown(0, "route");
  const std::string& channel = parts[1];
  if (parts.size() == 3 && parts[2] == "typing" && call.method == "POST") {
    *status = 204;
    return Json();
  }
  if (parts.size() == 3 && parts[2] == "messages" && call.method == "POST") {
    const Json& b = call.body;
    if (b.is_object() && b.contains("message_reference")) {
      const Json& ref = b["message_reference"];
      std::string target = ref.value("message_id", "");
      bool must_exist = !(ref.contains("fail_if_not_exists") && ref["fail_if_not_exists"] == false);
      if (must_exist && !messages_.count(target)) {
        *status = 400;
        Json errors = Json::parse(
            R"({"message_reference":{"_errors":[{"code":"MESSAGE_REFERENCE_UNKNOWN_MESSAGE","message":"Unknown message"}]}})");
        return Json{{"message", "Invalid Form Body"}, {"code", 50035}, {"errors", errors}};
      }
    }
    StoredMessage m;
    m.channel_id = channel;
    if (b.is_object()) {
      m.content = b.value("content", "");
      if (b.contains("components")) m.components = b["components"];
    }
    for (const auto& f : call.files) m.files.push_back(f.filename);
    if (m.content.empty() && m.files.empty()) {
      *status = 400;
      return Json{{"message", "Cannot send an empty message"}, {"code", 50006}};
    }
    std::string id = NextID();
    messages_[id] = m;
    Json atts = Json::array();
    for (const auto& f : m.files) atts.push_back({{"id", NextID()}, {"filename", f}});
    return Json{{"id", id},
                {"channel_id", channel},
                {"author", {{"id", bot_id()}, {"username", "parley-bot"}, {"bot", true}}},
                {"content", m.content},
                {"components", m.components},
                {"attachments", atts},
                {"type", 0}};
  }
  if (parts.size() >= 4 && parts[2] == "messages") {
    const std::string& mid = parts[3];
    auto it = messages_.find(mid);
    if (parts.size() == 4 && call.method == "PATCH") {
      if (it == messages_.end()) return unknown(10008, "Message");
      if (call.body.is_object()) {
        if (call.body.contains("content")) it->second.content = call.body.value("content", "");
        if (call.body.contains("components")) it->second.components = call.body["components"];
      }
      return Json{{"id", mid}, {"channel_id", channel}, {"content", it->second.content},
                  {"components", it->second.components}};
    }
    if (parts.size() == 4 && call.method == "DELETE") {
      if (it == messages_.end()) return unknown(10008, "Message");
      messages_.erase(it);
      *status = 204;
      return Json();
    }
    if (parts.size() == 7 && parts[4] == "reactions" && parts[6] == "@me") {
      const std::string key = channel + "/" + mid + "/" + parts[5];
      if (call.method == "PUT") {
        reactions_.insert(key);
        *status = 204;
        return Json();
      }
      if (call.method == "DELETE") {
        if (!reactions_.erase(key)) return unknown(10014, "Emoji");
        *status = 204;
        return Json();
      }
    }
  }
  return unknown(0, "route");
}

}  // namespace fake_discord
