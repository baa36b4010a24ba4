#include "parleyd/hostclient/acp/translate.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "parleyd/hostclient/acp/files.h"
#include "parleyd/transport/inbox/inbox.h"

namespace parleyd::hostclient::acp {
namespace {

using base::Json;

constexpr int64_t kMaxImage = 10 << 20;

std::string strAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string line(const Json& obj) {
  std::string s = base::EncodeJSON(obj);
  s.push_back('\n');
  return s;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string extOf(const std::string& path) {
  std::string base = base::BaseName(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

}  // namespace

bool ParsePermission(const std::string& word, Permission* out) {
  if (word.empty() || word == "ask") {
    *out = Permission::kAsk;
  } else if (word == "allow") {
    *out = Permission::kAllow;
  } else if (word == "reject") {
    *out = Permission::kReject;
  } else {
    return false;
  }
  return true;
}

WireMessage ClassifyLine(std::string_view text) {
  WireMessage m;
  auto parsed = base::ParseJSON(text);
  if (!parsed.ok() || !parsed->is_object()) return m;
  Json& obj = *parsed;
  if (strAt(obj, "jsonrpc") != "2.0") return m;
  auto id = obj.find("id");
  bool hasID = id != obj.end() && (id->is_number_integer() || id->is_string());
  auto method = obj.find("method");
  if (method != obj.end()) {
    if (!method->is_string()) return m;
    m.Method = method->get<std::string>();
    auto params = obj.find("params");
    if (params != obj.end()) {
      if (!params->is_object() && !params->is_null()) return WireMessage{};
      m.Params = std::move(*params);
    }
    if (id != obj.end() && !hasID) return WireMessage{};
    m.Kind = hasID ? WireKind::kRequest : WireKind::kNotification;
    if (hasID) m.ID = *id;
    return m;
  }
  if (!hasID) return m;
  m.ID = *id;
  auto err = obj.find("error");
  if (err != obj.end()) {
    if (!err->is_object()) return m;
    m.IsError = true;
    auto code = err->find("code");
    if (code != err->end() && code->is_number_integer()) m.ErrorCode = code->get<int64_t>();
    m.ErrorMessage = strAt(*err, "message");
    m.Kind = WireKind::kResponse;
    return m;
  }
  auto result = obj.find("result");
  if (result == obj.end()) return m;
  m.Result = std::move(*result);
  m.Kind = WireKind::kResponse;
  return m;
}

std::string EncodeRequest(int64_t id, const std::string& method, Json params) {
  return line(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
}

std::string EncodeNotification(const std::string& method, Json params) {
  return line(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

std::string EncodeResult(const Json& id, Json result) {
  return line(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string EncodeError(const Json& id, int code, const std::string& message) {
  return line(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}});
}

AgentEvent MakeEvent(Json obj) {
  AgentEvent ev;
  ev.Type = strAt(obj, "type");
  ev.Raw = std::move(obj);  // RawLine stays empty: only error events read it
  return ev;
}

AgentEvent GarbageEvent(std::string text) {
  AgentEvent ev;
  ev.Type = "error";
  ev.Raw = Json(text);
  ev.RawLine = std::move(text);
  return ev;
}

namespace {

AgentEvent delta(const char* kind, const std::string& text) {
  return MakeEvent(Json{{"type", "message_update"}, {"assistantMessageEvent", Json{{"type", kind}, {"delta", text}}}});
}

std::string chunkText(const Json& update) {
  auto it = update.find("content");
  if (it == update.end() || !it->is_object() || strAt(*it, "type") != "text") return "";
  return strAt(*it, "text");
}

std::string planLine(const Json& update) {
  auto it = update.find("entries");
  if (it == update.end() || !it->is_array() || it->empty()) return "";
  std::string out = "计划：";
  bool first = true;
  for (const Json& e : *it) {
    std::string content(base::TrimSpace(strAt(e, "content")));
    if (content.empty()) continue;
    std::string status = strAt(e, "status");
    const char* mark = status == "completed" ? "✓ " : status == "in_progress" ? "▶ " : "○ ";
    out += (first ? "" : " · ") + std::string(mark) + content;
    first = false;
  }
  return first ? "" : out;
}

}  // namespace

std::vector<AgentEvent> UpdateMapper::Map(const Json& update) {
  std::vector<AgentEvent> out;
  if (!update.is_object()) return out;
  const std::string kind = strAt(update, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    std::string t = chunkText(update);
    if (!t.empty()) {
      text_ += t;
      out.push_back(delta("text_delta", t));
    }
  } else if (kind == "agent_thought_chunk") {
    std::string t = chunkText(update);
    if (!t.empty()) out.push_back(delta("thinking_delta", t));
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    const std::string id = strAt(update, "toolCallId");
    const std::string title(base::TrimSpace(strAt(update, "title")));
    if (!id.empty() && !toolsShown_.count(id) && (kind == "tool_call" || !title.empty())) {
      toolsShown_.insert(id);
      out.push_back(MakeEvent(Json{{"type", "tool_execution_start"}, {"toolName", title}}));
    }
    const std::string status = strAt(update, "status");
    if (!id.empty() && toolsShown_.count(id) && (status == "completed" || status == "failed") &&
        toolsEnded_.insert(id).second) {
      out.push_back(MakeEvent(Json{{"type", "tool_execution_end"}}));
    }
  } else if (kind == "plan") {
    std::string p = planLine(update);
    if (!p.empty() && p != lastPlan_) {
      lastPlan_ = p;
      out.push_back(MakeEvent(Json{{"type", "tool_execution_start"}, {"toolName", p}}));
      out.push_back(MakeEvent(Json{{"type", "tool_execution_end"}}));
    }
  }
  return out;
}

std::string StopReasonNotice(const std::string& stop_reason) {
  if (stop_reason == "max_tokens") return "⚠ 回答达到长度上限，已截断。";
  if (stop_reason == "max_turn_requests") return "⚠ 本轮请求次数达到上限，已停止。";
  if (stop_reason == "refusal") return "⚠ 智能体拒绝了这个请求。";
  return "";
}

std::vector<AgentEvent> UpdateMapper::EndTurn(const std::string& stop_reason, const std::string& error) {
  std::string notice = error.empty() ? StopReasonNotice(stop_reason) : error;
  Json message = Json{{"role", "assistant"},
                      {"stopReason", notice.empty() ? "stop" : "error"},
                      {"content", Json::array({Json{{"type", "text"}, {"text", text_}}})}};
  if (!notice.empty()) message["errorMessage"] = notice;
  std::vector<AgentEvent> out;
  out.push_back(MakeEvent(Json{{"type", "message_end"}, {"message", std::move(message)}}));
  out.push_back(MakeEvent(Json{{"type", "agent_end"}}));
  text_.clear();
  toolsShown_.clear();
  toolsEnded_.clear();
  lastPlan_.clear();
  return out;
}

std::string FileURI(const std::string& path) { return "file://" + base::PercentEncode(path, "/"); }

Json PromptBlocks(const std::string& text, const std::string& root, bool images) {
  const std::string realRoot = RealRoot(root);
  Json files = Json::array();
  std::string rest;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t lf = text.find('\n', pos);
    std::string ln = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    pos = lf == std::string::npos ? text.size() + 1 : lf + 1;
    bool attached = false;
    if (ln.size() > 2 && ln[0] == '@' && ln[1] == '/') {
      std::string path = ln.substr(1);
      auto resolved = ResolveInside(realRoot, path);
      struct stat st{};
      if (resolved.ok() && ::stat(resolved->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        attached = true;
        std::string mime = inbox::MimeFromExt(extOf(path));
        bool image = mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
        std::optional<std::string> data;
        if (images && image && st.st_size <= kMaxImage) {
          if (auto d = base::ReadFile(*resolved); d.ok()) data = std::move(*d);
        }
        if (data) {
          files.push_back(Json{{"type", "image"}, {"mimeType", mime}, {"data", base64(*data)}, {"uri", FileURI(path)}});
        } else {
          Json link{{"type", "resource_link"}, {"uri", FileURI(path)}, {"name", base::BaseName(path)},
                    {"size", static_cast<int64_t>(st.st_size)}};
          if (mime != "application/octet-stream") link["mimeType"] = mime;
          files.push_back(std::move(link));
        }
      }
    }
    if (!attached) {
      if (!rest.empty()) rest += "\n";
      rest += ln;
    }
  }
  Json blocks = Json::array();
  if (!rest.empty() || files.empty()) blocks.push_back(Json{{"type", "text"}, {"text", rest}});
  for (auto& f : files) blocks.push_back(std::move(f));
  return blocks;
}

std::vector<PermissionOption> PermissionOptions(const Json& params) {
  std::vector<PermissionOption> out;
  if (!params.is_object()) return out;
  auto it = params.find("options");
  if (it == params.end() || !it->is_array()) return out;
  for (const Json& o : *it) {
    PermissionOption p{strAt(o, "optionId"), strAt(o, "name"), strAt(o, "kind")};
    if (p.ID.empty()) continue;
    if (p.Name.empty()) p.Name = p.ID;
    out.push_back(std::move(p));
  }
  return out;
}

std::string AutoChoice(Permission p, const std::vector<PermissionOption>& options) {
  if (p == Permission::kAsk) return "";
  const char* once = p == Permission::kAllow ? "allow_once" : "reject_once";
  const char* always = p == Permission::kAllow ? "allow_always" : "reject_always";
  for (const char* kind : {once, always}) {
    for (const auto& o : options) {
      if (o.Kind == kind) return o.ID;
    }
  }
  return "";
}

AgentEvent PermissionRequestEvent(const std::string& id, const Json& params) {
  std::string title;
  if (params.is_object()) {
    auto tc = params.find("toolCall");
    if (tc != params.end()) title = strAt(*tc, "title");
  }
  Json options = Json::array();
  for (const auto& o : PermissionOptions(params)) {
    options.push_back(Json{{"optionId", o.ID}, {"name", o.Name}, {"kind", o.Kind}});
  }
  return MakeEvent(Json{{"type", "host_request"},
                        {"id", id},
                        {"method", "request_permission"},
                        {"params", Json{{"title", title}, {"options", std::move(options)}}}});
}

Json OutcomeSelected(const std::string& option_id) {
  return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", option_id}}}};
}

Json OutcomeCancelled() { return Json{{"outcome", Json{{"outcome", "cancelled"}}}}; }

Json PermissionOutcome(const Command& host_response, const std::vector<PermissionOption>& options) {
  const Json& d = host_response.Data;
  if (!d.is_object()) return OutcomeCancelled();
  auto ok = d.find("success");
  if (ok == d.end() || !ok->is_boolean() || !ok->get<bool>()) return OutcomeCancelled();
  auto data = d.find("data");
  if (data == d.end()) return OutcomeCancelled();
  std::string chosen = strAt(*data, "optionId");
  for (const auto& o : options) {
    if (!chosen.empty() && o.ID == chosen) return OutcomeSelected(chosen);
  }
  return OutcomeCancelled();
}

}  // namespace parleyd::hostclient::acp
