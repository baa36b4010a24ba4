#include "testing/fake_telegram/fake_telegram.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

namespace fake_telegram {

namespace {

using Json = nlohmann::json;

void ReplyJSON(ResponseWriter& w, int status, const Json& body) {
  w.Reply(status, "application/json", body.dump());
}

void ReplyOK(ResponseWriter& w, const Json& result) { ReplyJSON(w, 200, Json{{"ok", true}, {"result", result}}); }

void ReplyError(ResponseWriter& w, int code, const std::string& description) {
  ReplyJSON(w, code, Json{{"ok", false}, {"error_code", code}, {"description", description}});
}

// The emoji a bot may react with (ReactionTypeEmoji).
const std::set<std::string> kReactionEmoji = {
    "👍", "👎", "❤", "🔥", "🥰", "👏", "😁", "🤔", "🤯", "😱", "🤬", "😢", "🎉", "🤩", "🤮", "💩", "🙏", "👌",
    "🕊", "🤡", "🥱", "🥴", "😍", "🐳", "❤\u200d🔥", "🌚", "🌭", "💯", "🤣", "⚡", "🍌", "🏆", "💔", "🤨",
    "😐", "🍓", "🍾", "💋", "🖕", "😈", "😴", "😭", "🤓", "👻", "👨\u200d💻", "👀", "🎃", "🙈", "😇", "😨",
    "🤝", "✍", "🤗", "🫡", "🎅", "🎄", "☃", "💅", "🤪", "🗿", "🆒", "💘", "🙉", "🦄", "😘", "💊",
    "🙊", "😎", "👾", "🤷\u200d♂", "🤷", "🤷\u200d♀", "😡"};

int64_t ToInt(const Json& v, int64_t def = 0) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
      return def;
    }
  }
  return def;
}

std::string ChatKey(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return "";
}

}  // namespace

std::string CheckTelegramHTML(const std::string& text) {
  static const std::regex open_tag(R"(^(b|strong|i|em|u|ins|s|strike|del|code|pre|span|tg-spoiler)(\s+class="[^"]*")?$)");
  static const std::regex a_tag(R"(^a\s+href="[^"]*"$)");
  static const std::regex close_tag(R"(^/([a-z\-]+)$)");
  static const std::regex entity(R"(^&(amp|lt|gt|quot|#[0-9]+|#x[0-9a-fA-F]+);)");
  std::vector<std::string> stack;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '&') {
      std::smatch m;
      std::string rest = text.substr(i, 16);
      if (!std::regex_search(rest, m, entity)) return "unsupported start tag or entity at byte offset " + std::to_string(i);
      continue;
    }
    if (text[i] != '<') continue;
    size_t end = text.find('>', i);
    if (end == std::string::npos) return "unclosed start tag at byte offset " + std::to_string(i);
    std::string tag = text.substr(i + 1, end - i - 1);
    std::smatch m;
    if (std::regex_match(tag, m, close_tag)) {
      if (stack.empty() || stack.back() != m[1].str()) return "unexpected end tag at byte offset " + std::to_string(i);
      stack.pop_back();
    } else if (std::regex_match(tag, m, open_tag)) {
      stack.push_back(m[1].str());
    } else if (std::regex_match(tag, a_tag)) {
      stack.push_back("a");
    } else {
      return "unsupported start tag \"" + tag.substr(0, tag.find(' ')) + "\" at byte offset " + std::to_string(i);
    }
    i = end;
  }
  if (!stack.empty()) return "can't find end tag corresponding to start tag \"" + stack.back() + "\"";
  return "";
}

FakeTelegram::FakeTelegram(std::string token)
    : token_(std::move(token)), server_([this](const HttpRequest& req, ResponseWriter& w) { Handle(req, w); }) {}

FakeTelegram::~FakeTelegram() { Stop(); }

base::Error FakeTelegram::Start() { return server_.Start(); }

void FakeTelegram::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

void FakeTelegram::SetBotUsername(std::string username) {
  std::lock_guard<std::mutex> lock(mu_);
  username_ = std::move(username);
}

void FakeTelegram::SetLongPollCap(std::chrono::milliseconds cap) {
  std::lock_guard<std::mutex> lock(mu_);
  poll_cap_ = cap;
}

int64_t FakeTelegram::PushUpdate(Json update) {
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!update.contains("update_id")) update["update_id"] = next_update_id_++;
    id = update["update_id"].get<int64_t>();
    updates_.push_back({id, update.dump()});
  }
  cv_.notify_all();
  return id;
}

void FakeTelegram::PushRawUpdate(int64_t update_id, std::string json_text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    updates_.push_back({update_id, std::move(json_text)});
  }
  cv_.notify_all();
}

void FakeTelegram::HoldSends() {
  std::lock_guard<std::mutex> lock(mu_);
  holding_ = true;
}

void FakeTelegram::ReleaseSends(size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = std::min(released_ + static_cast<int64_t>(n), next_ticket_);
  }
  cv_.notify_all();
}

void FakeTelegram::ResumeSends() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = false;
    released_ = next_ticket_;
  }
  cv_.notify_all();
}

bool FakeTelegram::WaitForHeldSends(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

size_t FakeTelegram::held_sends() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

bool FakeTelegram::AwaitRelease(std::unique_lock<std::mutex>& lock, int64_t ticket) {
  held_++;
  cv_.notify_all();
  cv_.wait(lock, [&] { return stopping_ || ticket < released_; });
  held_--;
  cv_.notify_all();
  // Released calls are answered in arrival order.
  cv_.wait(lock, [&] { return stopping_ || next_answer_ == ticket; });
  return !stopping_;
}

void FakeTelegram::AddFile(const std::string& file_id, const std::string& file_path, std::string data) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[file_id] = {file_path, std::move(data)};
}

void FakeTelegram::Fail(Failure f) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.push_back(std::move(f));
}

void FakeTelegram::FailNext(const std::string& method, int error_code, const std::string& description, int times) {
  Failure f;
  f.method = method;
  f.error_code = error_code;
  f.description = description;
  f.times = times;
  Fail(std::move(f));
}

void FakeTelegram::FailNextRaw(const std::string& method, int http_status, const std::string& body, int times) {
  Failure f;
  f.method = method;
  f.http_status = http_status;
  f.raw_body = body;
  f.times = times;
  Fail(std::move(f));
}

std::vector<Call> FakeTelegram::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (method.empty() || c.method == method) out.push_back(c);
  }
  return out;
}

bool FakeTelegram::WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const Call& c : calls_) count += (method.empty() || c.method == method) ? 1 : 0;
    return count >= n;
  });
}

bool FakeTelegram::WaitForPollWaiting(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return polls_waiting_ > 0; });
}

int64_t FakeTelegram::confirmed_offset() const {
  std::lock_guard<std::mutex> lock(mu_);
  return confirmed_;
}

size_t FakeTelegram::pending_updates() const {
  std::lock_guard<std::mutex> lock(mu_);
  return updates_.size();
}

std::string FakeTelegram::MessageText(const std::string& chat_id, int64_t message_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = messages_.find({chat_id, message_id});
  return it == messages_.end() ? "" : it->second.text;
}

nlohmann::json FakeTelegram::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

int FakeTelegram::downloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return downloads_;
}

void FakeTelegram::Handle(const HttpRequest& req, ResponseWriter& w) {
  const std::string& path = req.path;
  if (path.rfind("/file/bot", 0) == 0) {
    size_t slash = path.find('/', 9);
    std::string token = slash == std::string::npos ? "" : path.substr(9, slash - 9);
    std::string file_path = slash == std::string::npos ? "" : path.substr(slash + 1);
    std::string data;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      downloads_++;
      if (token == token_) {
        for (const auto& [id, f] : files_) {
          if (f.first == file_path) {
            data = f.second;
            found = true;
          }
        }
      }
    }
    if (token != token_) {
      w.Reply(401, "text/plain", "Unauthorized");
    } else if (!found) {
      w.Reply(404, "text/plain", "Not Found");
    } else {
      w.Reply(200, "application/octet-stream", data);
    }
    return;
  }
  if (path.rfind("/bot", 0) != 0 || path.find('/', 4) == std::string::npos) {
    ReplyError(w, 404, "Not Found");
    return;
  }
  size_t slash = path.find('/', 4);
  Call call;
  call.token = path.substr(4, slash - 4);
  call.method = path.substr(slash + 1);
  call.content_type = req.Header("Content-Type");
  if (call.content_type.rfind("multipart/form-data", 0) == 0) {
    if (base::Error e = ParseMultipart(call.content_type, req.body, &call.parts)) {
      ReplyError(w, 400, "Bad Request: " + e.message());
      return;
    }
    for (const auto& p : call.parts) {
      if (p.filename.empty()) call.params[p.name] = p.data;
    }
  } else if (!req.body.empty()) {
    call.params = Json::parse(req.body, nullptr, false);
    if (call.params.is_discarded() || !call.params.is_object()) {
      ReplyError(w, 400, "Bad Request: invalid JSON body");
      return;
    }
  }
  std::optional<Failure> failure;
  std::optional<int64_t> ticket;  // set for a held call
  {
    std::unique_lock<std::mutex> lock(mu_);
    calls_.push_back(call);
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->method != call.method || it->times == 0 || (it->when && !it->when(call))) continue;
      failure = *it;
      if (it->times > 0 && --it->times == 0) failures_.erase(it);
      break;
    }
    cv_.notify_all();
    if (holding_ && (call.method == "sendMessage" || call.method == "editMessageText")) {
      ticket = next_ticket_++;
      if (!AwaitRelease(lock, *ticket)) {
        w.Abort();
        return;
      }
    }
  }
  Answer(call, failure, w);
  if (ticket) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      next_answer_++;
    }
    cv_.notify_all();
  }
}

void FakeTelegram::Answer(Call& call, const std::optional<Failure>& failure, ResponseWriter& w) {
  if (failure) {
    if (failure->reset) {
      w.Abort();
    } else if (failure->raw_body) {
      w.Reply(failure->http_status, "text/html", *failure->raw_body);
    } else {
      ReplyError(w, failure->error_code, failure->description);
    }
    return;
  }
  if (call.token != token_) {
    ReplyError(w, 401, "Unauthorized");
    return;
  }
  try {
    HandleMethod(call.method, call, w);
  } catch (const Json::exception& ex) {
    if (!w.replied()) ReplyError(w, 400, std::string("Bad Request: ") + ex.what());
  }
}

void FakeTelegram::HandleMethod(const std::string& method, Call& call, ResponseWriter& w) {
  const Json& p = call.params;
  std::unique_lock<std::mutex> lock(mu_);
  if (method == "getMe") {
    ReplyOK(w, Json{{"id", 777000}, {"is_bot", true}, {"first_name", "Parley Test"}, {"username", username_}});
  } else if (method == "getUpdates") {
    int64_t offset = p.contains("offset") ? ToInt(p["offset"]) : 0;
    int64_t timeout = p.contains("timeout") ? ToInt(p["timeout"]) : 0;
    if (offset > 0) {
      confirmed_ = std::max(confirmed_, offset);
      std::erase_if(updates_, [&](const QueuedUpdate& u) { return u.id < offset; });
    }
    auto wait = std::min<std::chrono::milliseconds>(std::chrono::seconds(timeout), poll_cap_);
    polls_waiting_++;
    cv_.notify_all();
    cv_.wait_for(lock, wait, [&] { return stopping_ || !updates_.empty(); });
    polls_waiting_--;
    if (stopping_) {
      w.Abort();
      return;
    }
    std::string body = R"({"ok":true,"result":[)";
    for (size_t i = 0; i < updates_.size() && i < 100; i++) body += (i ? "," : "") + updates_[i].json;
    w.Reply(200, "application/json", body + "]}");
  } else if (method == "sendMessage" || method == "editMessageText") {
    std::string chat = p.contains("chat_id") ? ChatKey(p["chat_id"]) : "";
    std::string text = p.value("text", "");
    if (chat.empty()) return ReplyError(w, 400, "Bad Request: chat_id is empty");
    if (text.empty()) return ReplyError(w, 400, "Bad Request: message text is empty");
    if (p.value("parse_mode", "") == "HTML") {
      std::string why = CheckTelegramHTML(text);
      if (!why.empty()) return ReplyError(w, 400, "Bad Request: can't parse entities: " + why);
    }
    std::string markup = p.contains("reply_markup") ? p["reply_markup"].dump() : "";
    int64_t id;
    if (method == "sendMessage") {
      id = next_message_id_++;
    } else {
      id = p.contains("message_id") ? ToInt(p["message_id"]) : 0;
      auto it = messages_.find({chat, id});
      if (it == messages_.end()) return ReplyError(w, 400, "Bad Request: message to edit not found");
      if (it->second.text == text && it->second.markup == markup) {
        return ReplyError(w, 400,
                          "Bad Request: message is not modified: specified new message content and reply markup are "
                          "exactly the same as a current content and reply markup of the message");
      }
    }
    messages_[{chat, id}] = Message{text, markup};
    ReplyOK(w, Json{{"message_id", id}, {"date", 1700000000}, {"chat", {{"id", ToInt(chat)}, {"type", "private"}}},
                    {"text", text}});
  } else if (method == "sendPhoto" || method == "sendDocument") {
    const std::string field = method == "sendPhoto" ? "photo" : "document";
    if (call.parts.empty()) return ReplyError(w, 400, "Bad Request: there is no " + field + " in the request");
    bool has_file = false;
    for (const auto& part : call.parts) has_file |= part.name == field && !part.filename.empty();
    if (!has_file) return ReplyError(w, 400, "Bad Request: there is no " + field + " in the request");
    std::string chat = p.contains("chat_id") ? ChatKey(p["chat_id"]) : "";
    if (chat.empty()) return ReplyError(w, 400, "Bad Request: chat_id is empty");
    int64_t id = next_message_id_++;
    messages_[{chat, id}] = Message{};
    ReplyOK(w, Json{{"message_id", id}, {"date", 1700000000}, {"chat", {{"id", ToInt(chat)}, {"type", "private"}}}});
  } else if (method == "getFile") {
    std::string id = p.value("file_id", "");
    auto it = files_.find(id);
    if (it == files_.end()) return ReplyError(w, 400, "Bad Request: invalid file_id");
    ReplyOK(w, Json{{"file_id", id},
                    {"file_unique_id", "u" + id},
                    {"file_size", it->second.second.size()},
                    {"file_path", it->second.first}});
  } else if (method == "setMessageReaction") {
    if (!p.contains("reaction") || !p["reaction"].is_array()) {
      return ReplyError(w, 400, "Bad Request: reaction must be a list");
    }
    for (const Json& r : p["reaction"]) {
      if (r.value("type", "") == "emoji" && !kReactionEmoji.count(r.value("emoji", ""))) {
        return ReplyError(w, 400, "Bad Request: REACTION_INVALID");
      }
    }
    ReplyOK(w, true);
  } else if (method == "setMyCommands") {
    // Bot API limits: at most 100 commands; a command is 1-32 of [a-z0-9_],
    // a description 1-256 characters.
    if (!p.contains("commands") || !p["commands"].is_array() || p["commands"].size() > 100) {
      return ReplyError(w, 400, "Bad Request: commands must be a list of at most 100 BotCommand");
    }
    for (const Json& c : p["commands"]) {
      std::string cmd = c.is_object() ? c.value("command", "") : "";
      bool ok = !cmd.empty() && cmd.size() <= 32;
      for (char ch : cmd) ok &= (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
      if (!ok) return ReplyError(w, 400, "Bad Request: BOT_COMMAND_INVALID");
      std::string desc = c.value("description", "");
      size_t chars = std::count_if(desc.begin(), desc.end(), [](char ch) { return (ch & 0xC0) != 0x80; });
      if (chars == 0 || chars > 256) {
        return ReplyError(w, 400, "Bad Request: BOT_COMMAND_DESCRIPTION_INVALID");
      }
    }
    commands_ = p["commands"];
    ReplyOK(w, true);
  } else if (method == "sendChatAction" || method == "answerCallbackQuery" || method == "deleteMessage") {
    ReplyOK(w, true);
  } else {
    ReplyError(w, 404, "Not Found");
  }
}

}  // namespace fake_telegram
