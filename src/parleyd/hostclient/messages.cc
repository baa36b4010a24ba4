#include "parleyd/hostclient/messages.h"

namespace parleyd::hostclient {
namespace {

using base::Json;

// A string member of an object; empty when absent or of another type.
std::string strAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

const Json& objAt(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return kNull;
  return *it;
}

std::string rawLine(const AgentEvent& ev) {
  if (!ev.RawLine.empty()) return ev.RawLine;
  if (ev.Raw.is_string()) return ev.Raw.get<std::string>();
  return base::EncodeJSON(ev.Raw);
}

std::string errorText(const Json& raw) {
  if (!raw.is_object()) return "";
  for (const char* key : {"error", "message"}) {
    if (std::string s = strAt(raw, key); !s.empty()) return s;
  }
  const Json& data = objAt(raw, "data");
  for (const char* key : {"error", "message"}) {
    if (std::string s = strAt(data, key); !s.empty()) return s;
  }
  return "";
}

MessageEndInfo messageEnd(const Json& raw) {
  const Json& message = objAt(raw, "message");
  MessageEndInfo end;
  end.StopReason = strAt(message, "stopReason");
  end.ErrorMessage = strAt(message, "errorMessage");
  end.Role = strAt(message, "role");
  if (auto it = message.find("content"); message.is_object() && it != message.end() && it->is_array()) {
    for (const Json& item : *it) {
      if (strAt(item, "type") == "text") end.Text += strAt(item, "text");
    }
  }
  return end;
}

HostRequest hostRequest(const Json& raw) {
  HostRequest r;
  r.Type = strAt(raw, "type");
  r.ID = strAt(raw, "id");
  r.Method = strAt(raw, "method");
  const Json& params = objAt(raw, "params");
  r.Path = strAt(params, "path");
  r.Kind = strAt(params, "kind");
  r.Caption = strAt(params, "caption");
  r.Title = strAt(params, "title");
  if (auto it = params.find("options"); params.is_object() && it != params.end() && it->is_array()) {
    for (const Json& o : *it) {
      PermissionChoice c{strAt(o, "optionId"), strAt(o, "name")};
      if (c.ID.empty()) continue;
      if (c.Name.empty()) c.Name = c.ID;
      r.Options.push_back(std::move(c));
    }
  }
  return r;
}

}  // namespace

DecodedEvent DecodeEvent(const AgentEvent& ev) {
  DecodedEvent d;
  const std::string& type = ev.Type;
  if (type == "message_update") {
    const Json& ame = objAt(ev.Raw, "assistantMessageEvent");
    std::string kind = strAt(ame, "type");
    d.Delta = strAt(ame, "delta");
    if (!d.Delta.empty() && kind == "text_delta") {
      d.Kind = EventKind::kTextDelta;
    } else if (!d.Delta.empty() && kind == "thinking_delta") {
      d.Kind = EventKind::kThinkingDelta;
    } else {
      d.Kind = EventKind::kMessageUpdate;
      d.Delta.clear();
    }
  } else if (type == "message_end") {
    d.Kind = EventKind::kMessageEnd;
    d.End = messageEnd(ev.Raw);
  } else if (type == "tool_execution_start") {
    d.Kind = EventKind::kToolStart;
    d.ToolName = strAt(ev.Raw, "toolName");
  } else if (type == "tool_execution_end") {
    d.Kind = EventKind::kToolEnd;
  } else if (type == "agent_end") {
    d.Kind = EventKind::kAgentEnd;
  } else if (type == "session_path_changed") {
    d.Kind = EventKind::kSessionPathChanged;
    d.Path = strAt(ev.Raw, "to");
  } else if (type == "host_request") {
    d.Kind = EventKind::kHostRequest;
    d.Request = hostRequest(ev.Raw);
  } else if (type == "error") {
    d.Kind = EventKind::kError;
    d.ErrorText = errorText(ev.Raw);
    d.RawLine = rawLine(ev);
  }
  return d;
}

std::string MessageEndErrorText(const MessageEndInfo& end) {
  return end.ErrorMessage.empty() ? "⚠ 模型调用失败（无具体错误信息）" : end.ErrorMessage;
}

Command GetStateCommand() { return Command{.Type = "get_state"}; }

Command PromptCommand(const std::string& text) {
  return Command{.Type = "prompt", .Data = Json{{"message", text}}};
}

Command SteerCommand(const std::string& text) {
  return Command{.Type = "prompt", .Data = Json{{"message", text}, {"streamingBehavior", "steer"}}};
}

Command FlushMemoryCommand() { return Command{.Type = "flush_memory"}; }

Command HostResponseSuccess(const std::string& id, const std::string& message_id) {
  Json data = Json::object();
  data["success"] = true;
  if (!message_id.empty()) data["data"] = Json{{"messageId", message_id}};
  return Command{.ID = id, .Type = "host_response", .Data = std::move(data)};
}

Command HostResponseFailure(const std::string& id, const std::string& code, const std::string& message) {
  Json data = Json::object();
  data["success"] = false;
  data["error"] = message;
  if (!code.empty()) data["errorCode"] = code;
  return Command{.ID = id, .Type = "host_response", .Data = std::move(data)};
}

Command PermissionSelected(const std::string& id, const std::string& option_id) {
  return Command{.ID = id,
                 .Type = "host_response",
                 .Data = Json{{"success", true}, {"data", Json{{"optionId", option_id}}}}};
}

Command PermissionCancelled(const std::string& id) {
  return HostResponseFailure(id, "cancelled", "the permission request was cancelled");
}

Command AbortCommand() { return Command{.ID = "im-close-abort", .Type = "abort"}; }

}  // namespace parleyd::hostclient
