#include "testing/fake_slack/fake_slack.h"

#include <algorithm>

namespace fake_slack {

namespace {

using fake_telegram::HttpRequest;
using fake_telegram::ResponseWriter;

Json ParseForm(std::string_view body) {
  Json out = Json::object();
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    size_t eq = pair.find('=');
    std::string key = fake_telegram::PercentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : fake_telegram::PercentDecode(pair.substr(eq + 1), true);
    if (!key.empty()) out[key] = value;
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

std::string Param(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

Json Refusal(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

// Characters (code points) of a UTF-8 text, as Slack counts its limits.
size_t Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The mentions Slack would act on in a mrkdwn text: <!channel>, <!here>,
// <!everyone>, <!subteam^...> and <@U...>, each as written.
std::vector<std::string> MentionsIn(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    size_t end = text.find('>', at);
    if (end == std::string::npos) break;
    if (text.compare(at, 2, "<!") == 0 || text.compare(at, 2, "<@") == 0) out.push_back(text.substr(at, end - at + 1));
  }
  return out;
}

// blocks as sent (a JSON text in a form field, or an array in a JSON body);
// null when absent; an error text when Slack would refuse them.
std::string CheckBlocks(const Json& params, Json* blocks) {
  *blocks = nullptr;
  auto it = params.find("blocks");
  if (it == params.end()) return "";
  Json b = *it;
  if (b.is_string()) {
    b = Json::parse(b.get<std::string>(), nullptr, false);
    if (b.is_discarded()) return "invalid_blocks_format";
  }
  if (!b.is_array()) return "invalid_blocks_format";
  if (b.size() > 50) return "invalid_blocks";  // at most 50 blocks a message
  for (const Json& block : b) {
    if (!block.is_object() || !block.contains("type")) return "invalid_blocks";
    if (block["type"] == "section") {
      const Json& t = block.value("text", Json());
      if (!t.is_object() || !t.contains("text") || t["text"].get<std::string>().empty() ||
          Chars(t["text"].get<std::string>()) > 3000) {
        return "invalid_blocks";
      }
    }
    if (block["type"] == "actions" && (!block.contains("elements") || block["elements"].empty())) {
      return "invalid_blocks";
    }
  }
  *blocks = std::move(b);
  return "";
}

}  // namespace

FakeSlack::FakeSlack(std::string bot_token, std::string app_token)
    : bot_token_(std::move(bot_token)),
      app_token_(std::move(app_token)),
      http_([this](const HttpRequest& req, ResponseWriter& w) { HandleHTTP(req, w); }),
      ws_([this](fake_ws::Peer& peer) { Behave(peer); }) {}

FakeSlack::~FakeSlack() { Stop(); }

base::Error FakeSlack::Start() {
  if (base::Error e = http_.Start()) return e;
  return ws_.Start();
}

void FakeSlack::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  ws_.Stop();
  http_.Stop();
}

std::string FakeSlack::api_url() const { return http_.base_url() + "/api"; }

std::string FakeSlack::NextEnvelopeID() { return "env-" + std::to_string(next_id_++); }

// ---- Socket Mode ----------------------------------------------------------------

std::string FakeSlack::PushEvent(Json event) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = NextEnvelopeID();
  Json payload = {{"token", "verification"},
                  {"team_id", "T0001"},
                  {"api_app_id", "A0001"},
                  {"event", std::move(event)},
                  {"type", "event_callback"},
                  {"event_id", "Ev" + id},
                  {"event_time", 1700000000}};
  items_.push_back(Item{Item::kEnvelope,
                        Json{{"envelope_id", id},
                             {"payload", std::move(payload)},
                             {"type", "events_api"},
                             {"accepts_response_payload", false},
                             {"retry_attempt", 0},
                             {"retry_reason", ""}},
                        false});
  cv_.notify_all();
  return id;
}

std::string FakeSlack::PushEventThenDrop(Json event) {
  std::string id = PushEvent(std::move(event));
  std::lock_guard<std::mutex> lock(mu_);
  items_.back().drop_after = true;
  return id;
}

std::string FakeSlack::PushInteractive(Json payload) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = NextEnvelopeID();
  items_.push_back(Item{Item::kEnvelope,
                        Json{{"envelope_id", id},
                             {"payload", std::move(payload)},
                             {"type", "interactive"},
                             {"accepts_response_payload", false}},
                        false});
  cv_.notify_all();
  return id;
}

void FakeSlack::PushDisconnect(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  items_.push_back(Item{Item::kDisconnect,
                        Json{{"type", "disconnect"}, {"reason", reason}, {"debug_info", {{"host", "fake"}}}}, false});
  cv_.notify_all();
}

void FakeSlack::PushDrop() {
  std::lock_guard<std::mutex> lock(mu_);
  items_.push_back(Item{Item::kDrop, Json(), false});
  cv_.notify_all();
}

void FakeSlack::SetMaxConnections(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  max_connections_ = n;
}

void FakeSlack::OccupyConnections(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  occupied_ = n;
}

void FakeSlack::DisableSocketMode() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    link_disabled_ = true;
  }
  PushDisconnect("link_disabled");
}

size_t FakeSlack::refused_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_.size();
}

std::vector<std::chrono::steady_clock::time_point> FakeSlack::refusal_times() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

size_t FakeSlack::most_live_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return most_live_;
}

bool FakeSlack::WaitRefused(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return refused_.size() >= n; });
}

// Admission of a socket connection: with Socket Mode off, or with the app's
// connections used up, Slack answers with a disconnect message of that
// reason and waits for the client to close.
void FakeSlack::Behave(fake_ws::Peer& peer) {
  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (link_disabled_) {
      refusal = "link_disabled";
    } else if (live_ + occupied_ >= max_connections_) {
      refusal = "too_many_websockets";
    } else {
      live_++;
      most_live_ = std::max(most_live_, live_);
    }
    if (!refusal.empty()) refused_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
  }
  if (!refusal.empty()) {
    if (!peer.Send({false, Json{{"type", "disconnect"}, {"reason", refusal}, {"debug_info", {{"host", "fake"}}}}.dump()})) {
      while (peer.Read().ok()) {
      }
    }
    return;
  }
  BehaveLive(peer);
  std::lock_guard<std::mutex> lock(mu_);
  live_--;
  cv_.notify_all();
}

void FakeSlack::BehaveLive(fake_ws::Peer& peer) {
  // Envelopes of this connection still waiting for their ack, in send order.
  std::vector<Json> unacked;
  auto requeue = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = unacked.rbegin(); it != unacked.rend(); ++it) {
      Json env = *it;
      env["retry_attempt"] = env.value("retry_attempt", 0) + 1;
      env["retry_reason"] = "timeout";
      items_.push_front(Item{Item::kEnvelope, std::move(env), false});
    }
    unacked.clear();
    cv_.notify_all();
  };
  auto read_one = [&]() -> bool {
    auto m = peer.Read();
    if (!m.ok()) return false;
    Json ack = Json::parse(m->data, nullptr, false);
    if (ack.is_object() && ack.contains("envelope_id") && ack["envelope_id"].is_string()) {
      std::string id = ack["envelope_id"];
      std::lock_guard<std::mutex> lock(mu_);
      acks_.push_back(id);
      unacked.erase(std::remove_if(unacked.begin(), unacked.end(),
                                   [&](const Json& e) { return e["envelope_id"] == id; }),
                    unacked.end());
      cv_.notify_all();
    }
    return true;
  };

  if (peer.Send({false, Json{{"type", "hello"},
                              {"num_connections", 1},
                              {"debug_info", {{"host", "fake"}}},
                              {"connection_info", {{"app_id", "A0001"}}}}
                            .dump()})) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections_++;
    cv_.notify_all();
  }
  for (;;) {
    // Slack waits for the ack of what it sent. The ack may already sit in
    // the stream's buffer, where Readable cannot see it, so it is read
    // without asking; the client acknowledges every envelope at once.
    if (!unacked.empty()) {
      if (!read_one()) {
        requeue();
        return;
      }
      continue;
    }
    std::optional<Item> item;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      if (!items_.empty()) {
        item = std::move(items_.front());
        items_.pop_front();
      }
    }
    if (item) {
      switch (item->kind) {
        case Item::kEnvelope: {
          unacked.push_back(item->envelope);
          {
            std::lock_guard<std::mutex> lock(mu_);
            envelopes_sent_++;
          }
          base::Error e = peer.Send({false, item->envelope.dump()});
          if (e || item->drop_after) {
            requeue();
            peer.Drop();
            return;
          }
          break;
        }
        case Item::kDisconnect:
          if (peer.Send({false, item->envelope.dump()})) {
            requeue();
            return;
          }
          // The client opens its next connection and closes this one.
          while (read_one()) {
          }
          requeue();
          return;
        case Item::kDrop:
          requeue();
          peer.Drop();
          return;
      }
      continue;
    }
    if (peer.Readable(std::chrono::milliseconds(20)) && !read_one()) {
      requeue();
      return;
    }
  }
}

size_t FakeSlack::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

bool FakeSlack::WaitConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return connections_ >= n; });
}

std::vector<std::string> FakeSlack::Acks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return acks_;
}

bool FakeSlack::WaitAcked(const std::string& envelope_id, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [&] { return std::find(acks_.begin(), acks_.end(), envelope_id) != acks_.end(); });
}

size_t FakeSlack::envelopes_sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return envelopes_sent_;
}

// ---- Web API --------------------------------------------------------------------

void FakeSlack::FailNext(const std::string& method, const std::string& error, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[method].push_back(Failure{error, -1, times});
}

void FakeSlack::RateLimitNext(const std::string& method, int retry_after_seconds, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[method].push_back(Failure{"ratelimited", retry_after_seconds, times});
}

std::string FakeSlack::AddFile(const std::string& name, std::string data) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[name] = std::move(data);
  return http_.base_url() + "/files/" + name;
}

void FakeSlack::HandleHTTP(const HttpRequest& req, ResponseWriter& w) {
  std::string token;
  std::string auth = req.Header("Authorization");
  if (auth.rfind("Bearer ", 0) == 0) token = auth.substr(7);

  if (req.path.rfind("/files/", 0) == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(req.path.substr(7));
    if (token != bot_token_) {
      unauthorized_downloads_++;
      w.Reply(403, "text/plain", "forbidden");
      return;
    }
    if (it == files_.end()) {
      w.Reply(404, "text/plain", "not found");
      return;
    }
    downloads_++;
    w.Reply(200, "application/octet-stream", it->second);
    return;
  }
  if (req.path.rfind("/upload/", 0) == 0) {
    std::vector<fake_telegram::MultipartPart> parts;
    std::string data = req.body;
    if (req.Header("Content-Type").find("multipart/") != std::string::npos) {
      if (fake_telegram::ParseMultipart(req.Header("Content-Type"), req.body, &parts) || parts.empty()) {
        w.Reply(400, "text/plain", "bad multipart");
        return;
      }
      data = parts[0].data;
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = uploads_.find(req.path.substr(8));
    if (it == uploads_.end() || static_cast<int64_t>(data.size()) != it->second.length) {
      w.Reply(400, "text/plain", "bad upload");
      return;
    }
    it->second.data = std::move(data);
    w.Reply(200, "text/plain", "OK - " + std::to_string(it->second.length));
    return;
  }
  if (req.path.rfind("/api/", 0) != 0) {
    w.Reply(404, "text/plain", "not found");
    return;
  }
  Call call;
  call.method = req.path.substr(5);
  call.token = token;
  if (req.Header("Content-Type").find("application/json") != std::string::npos) {
    call.params = Json::parse(req.body, nullptr, false);
    if (!call.params.is_object()) call.params = Json::object();
  } else {
    call.params = ParseForm(req.body);
  }
  std::unique_lock<std::mutex> lock(mu_);
  calls_.push_back(call);
  cv_.notify_all();
  auto f = failures_.find(call.method);
  if (f != failures_.end() && !f->second.empty()) {
    Failure& fail = f->second.front();
    Failure copy = fail;
    if (fail.times > 0 && --fail.times == 0) f->second.pop_front();
    lock.unlock();
    if (copy.retry_after >= 0) {
      w.Reply(429, "application/json", Refusal(copy.error).dump(),
              {{"Retry-After", std::to_string(copy.retry_after)}});
    } else {
      w.Reply(200, "application/json", Refusal(copy.error).dump());
    }
    return;
  }
  Json answer = HandleMethod(call.method, call, lock);
  lock.unlock();
  w.Reply(200, "application/json", answer.dump());
}

Json FakeSlack::HandleMethod(const std::string& method, const Call& call, std::unique_lock<std::mutex>&) {
  const Json& p = call.params;
  if (method == "apps.connections.open") {
    if (call.token != app_token_) return Refusal(call.token.rfind("xoxb-", 0) == 0 ? "not_allowed_token_type" : "invalid_auth");
    return Json{{"ok", true}, {"url", ws_.url("/link/?ticket=t" + std::to_string(next_id_++) + "&app_id=A0001")}};
  }
  if (call.token != bot_token_) return Refusal(call.token.empty() ? "not_authed" : "invalid_auth");
  if (method == "auth.test") {
    return Json{{"ok", true},          {"url", "https://fake.slack.com/"}, {"team", "Fake"},
                {"user", "parley"},    {"team_id", "T0001"},              {"user_id", bot_user_id_},
                {"bot_id", "B0001"},   {"is_enterprise_install", false}};
  }
  if (method == "chat.postMessage" || method == "chat.update") {
    const std::string channel = Param(p, "channel");
    if (channel.empty()) return Refusal("channel_not_found");
    Json blocks;
    if (std::string bad = CheckBlocks(p, &blocks); !bad.empty()) return Refusal(bad);
    const std::string text = Param(p, "text");
    if (text.empty() && blocks.is_null()) return Refusal("no_text");
    if (Chars(text) > 40000) return Refusal("msg_too_long");
    std::string ts;
    if (method == "chat.postMessage") {
      char buf[32];
      std::snprintf(buf, sizeof buf, "1700000000.%06lld", static_cast<long long>(next_id_++));
      ts = buf;
    } else {
      ts = Param(p, "ts");
      if (!messages_.count({channel, ts})) return Refusal("message_not_found");
    }
    Message& m = messages_[{channel, ts}];
    m.text = text;
    if (method == "chat.postMessage") posted_[channel].push_back(ts);
    for (auto& mention : MentionsIn(text)) pings_.push_back(std::move(mention));
    if (blocks.is_array()) {
      for (const Json& block : blocks) {
        if (block.value("type", "") == "section") {
          for (auto& mention : MentionsIn(block["text"].value("text", ""))) pings_.push_back(std::move(mention));
        }
      }
    }
    // chat.update without blocks keeps the previous ones ("[]" clears them).
    if (method == "chat.postMessage" || p.contains("blocks")) m.blocks = blocks;
    return Json{{"ok", true}, {"channel", channel}, {"ts", ts}, {"message", {{"text", text}, {"ts", ts}, {"type", "message"}}}};
  }
  if (method == "chat.delete") {
    const std::string channel = Param(p, "channel"), ts = Param(p, "ts");
    if (!messages_.erase({channel, ts})) return Refusal("message_not_found");
    return Json{{"ok", true}, {"channel", channel}, {"ts", ts}};
  }
  if (method == "reactions.add" || method == "reactions.remove") {
    const std::string channel = Param(p, "channel"), ts = Param(p, "timestamp"), name = Param(p, "name");
    if (name.empty()) return Refusal("invalid_name");
    auto it = messages_.find({channel, ts});
    if (it == messages_.end()) {
      // Reactions on the user's own messages: known only by their ts.
      it = messages_.emplace(std::make_pair(channel, ts), Message{}).first;
    }
    if (method == "reactions.add") {
      if (!it->second.reactions.insert(name).second) return Refusal("already_reacted");
    } else if (!it->second.reactions.erase(name)) {
      return Refusal("no_reaction");
    }
    return Json{{"ok", true}};
  }
  if (method == "files.getUploadURLExternal") {
    const std::string filename = Param(p, "filename"), length = Param(p, "length");
    if (filename.empty() || length.empty()) return Refusal("invalid_arguments");
    Upload up;
    up.file_id = "F" + std::to_string(next_id_++);
    up.filename = filename;
    up.length = std::stoll(length);
    if (up.length <= 0) return Refusal("invalid_arguments");
    std::string id = up.file_id;
    uploads_[id] = std::move(up);
    upload_order_.push_back(id);
    return Json{{"ok", true}, {"upload_url", http_.base_url() + "/upload/" + id}, {"file_id", id}};
  }
  if (method == "files.completeUploadExternal") {
    Json files = p.contains("files") && p["files"].is_string() ? Json::parse(p["files"].get<std::string>(), nullptr, false)
                                                                 : p.value("files", Json());
    if (!files.is_array() || files.empty()) return Refusal("invalid_arguments");
    Json out = Json::array();
    for (const Json& f : files) {
      auto it = uploads_.find(f.value("id", ""));
      if (it == uploads_.end() || static_cast<int64_t>(it->second.data.size()) != it->second.length) {
        return Refusal("file_not_found");
      }
      it->second.completed = true;
      it->second.channel = Param(p, "channel_id");
      it->second.initial_comment = Param(p, "initial_comment");
      for (auto& mention : MentionsIn(it->second.initial_comment)) pings_.push_back(std::move(mention));
      out.push_back(Json{{"id", it->first}, {"title", f.value("title", it->second.filename)}});
    }
    return Json{{"ok", true}, {"files", out}};
  }
  return Refusal("unknown_method");
}

std::vector<Call> FakeSlack::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (method.empty() || c.method == method) out.push_back(c);
  }
  return out;
}

bool FakeSlack::WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& c : calls_) count += c.method == method;
    return count >= n;
  });
}

bool FakeSlack::WaitForAnyCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

std::string FakeSlack::MessageText(const std::string& channel, const std::string& ts) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = messages_.find({channel, ts});
  return it == messages_.end() ? "" : it->second.text;
}

Json FakeSlack::MessageBlocks(const std::string& channel, const std::string& ts) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = messages_.find({channel, ts});
  return it == messages_.end() ? Json() : it->second.blocks;
}

std::set<std::string> FakeSlack::Reactions(const std::string& channel, const std::string& ts) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = messages_.find({channel, ts});
  return it == messages_.end() ? std::set<std::string>() : it->second.reactions;
}

std::vector<std::string> FakeSlack::Posted(const std::string& channel) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = posted_.find(channel);
  return it == posted_.end() ? std::vector<std::string>() : it->second;
}

std::vector<std::string> FakeSlack::Pings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pings_;
}

std::string FakeSlack::Shown(std::string mrkdwn) {
  std::string out;
  for (size_t i = 0; i < mrkdwn.size(); i++) {
    bool done = false;
    for (auto [entity, ch] : {std::pair<std::string_view, char>{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}}) {
      if (mrkdwn.compare(i, entity.size(), entity) == 0) {
        out.push_back(ch);
        i += entity.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out.push_back(mrkdwn[i]);
  }
  return out;
}

std::vector<Upload> FakeSlack::Uploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Upload> out;
  for (const auto& id : upload_order_) out.push_back(uploads_.at(id));
  return out;
}

int FakeSlack::downloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return downloads_;
}

int FakeSlack::unauthorized_downloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unauthorized_downloads_;
}

}  // namespace fake_slack
