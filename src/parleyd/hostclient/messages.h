// Typed agent messages: the one place that knows the JSON shapes of the agent
// RPC beyond the envelope. DecodeEvent turns an event line into the fields the
// conversation core acts on (text and thinking deltas, message end, tool start
// and end, errors, session path changes, host requests); the command builders
// make every command the gateway sends (prompt, steer, flush memory, host
// response, get state, abort). Callers never dig into raw JSON themselves.
//
// Thread safety: pure functions and plain values; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "parleyd/hostclient/hostclient.h"

namespace parleyd::hostclient {

enum class EventKind {
  kOther,               // any type the core does not act on
  kTextDelta,           // message_update / text_delta with a non-empty delta
  kThinkingDelta,       // message_update / thinking_delta with a non-empty delta
  kMessageUpdate,       // any other message_update
  kMessageEnd,          // message_end
  kToolStart,           // tool_execution_start
  kToolEnd,             // tool_execution_end
  kAgentEnd,            // agent_end
  kSessionPathChanged,  // session_path_changed
  kHostRequest,         // host_request
  kError,               // error (also every line that is not JSON)
};

// "message_end"."message".
struct MessageEndInfo {
  std::string StopReason;
  std::string ErrorMessage;
  std::string Role;
  std::string Text;  // the non-empty "text" of every "content" item of type "text", joined
};

// One choice of a "request_permission" host request.
struct PermissionChoice {
  std::string ID;    // "optionId"
  std::string Name;  // "name"
};

// A "host_request" event.
struct HostRequest {
  std::string Type;
  std::string ID;
  std::string Method;
  std::string Path;     // params.path
  std::string Kind;     // params.kind, as received
  std::string Caption;  // params.caption
  // Method "request_permission": the agent asks before a tool call.
  std::string Title;                      // params.title
  std::vector<PermissionChoice> Options;  // params.options
};

struct DecodedEvent {
  EventKind Kind = EventKind::kOther;
  std::string Delta;     // kTextDelta, kThinkingDelta
  MessageEndInfo End;    // kMessageEnd
  std::string ToolName;  // kToolStart: "toolName" as received
  std::string Path;      // kSessionPathChanged: "to"
  HostRequest Request;   // kHostRequest (ID empty when the line is not an object)
  // kError: the first non-empty of "error", "message", "data"."error",
  // "data"."message"; empty when none or the line is not JSON.
  std::string ErrorText;
  std::string RawLine;  // kError: the line as received
};

// Reads the fields of one event. Members of the wrong type count as absent.
DecodedEvent DecodeEvent(const AgentEvent& ev);

// The text of a "message_end" whose stop reason is "error": its error message,
// or the generic model-failure notice when that is empty.
std::string MessageEndErrorText(const MessageEndInfo& end);

// ---- commands ---------------------------------------------------------------

Command GetStateCommand();
// A new turn with this prompt text.
Command PromptCommand(const std::string& text);
// The message steered into the running turn.
Command SteerCommand(const std::string& text);
Command FlushMemoryCommand();
// The answer to host request `id`: success, with the sent message's ID when
// non-empty.
Command HostResponseSuccess(const std::string& id, const std::string& message_id);
// The answer to host request `id`: failure with code (omitted when empty).
Command HostResponseFailure(const std::string& id, const std::string& code, const std::string& message);
// The answer to permission request `id`: the chosen option.
Command PermissionSelected(const std::string& id, const std::string& option_id);
// The answer to permission request `id` when nobody chose (stop, time-out).
Command PermissionCancelled(const std::string& id);
// The "abort" the session writes when it closes.
Command AbortCommand();

}  // namespace parleyd::hostclient
