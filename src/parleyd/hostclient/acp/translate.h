// The pure half of the ACP client: reading and writing JSON-RPC lines, and
// translating between ACP messages and the gateway's agent commands and events
// (the vocabulary of hostclient/messages.h), so the session code only moves
// bytes and the rest of the gateway never sees ACP.
//
// Thread safety: free functions are pure; an UpdateMapper belongs to one
// thread (the session's reader).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "parleyd/hostclient/acp/acp.h"
#include "parleyd/hostclient/hostclient.h"

namespace parleyd::hostclient::acp {

inline constexpr int kProtocolVersion = 1;

// JSON-RPC error codes the session answers with.
inline constexpr int kInvalidParams = -32602;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

enum class WireKind { kInvalid, kRequest, kNotification, kResponse };

// One line from the agent.
struct WireMessage {
  WireKind Kind = WireKind::kInvalid;
  base::Json ID;  // requests and responses: a number or a string
  std::string Method;
  base::Json Params;  // object or null
  base::Json Result;  // responses without an error
  bool IsError = false;
  int64_t ErrorCode = 0;
  std::string ErrorMessage;
};

// Classifies one line: a request has "method" and "id", a notification
// "method" only, a response "id" and "result" or "error"; "jsonrpc" must be
// "2.0". Anything else (also JSON that is not an object) is kInvalid.
WireMessage ClassifyLine(std::string_view line);

// The wire forms (one line each, with the line feed).
std::string EncodeRequest(int64_t id, const std::string& method, base::Json params);
std::string EncodeNotification(const std::string& method, base::Json params);
std::string EncodeResult(const base::Json& id, base::Json result);
std::string EncodeError(const base::Json& id, int code, const std::string& message);

// A gateway event built from a JSON object (Type from its "type").
AgentEvent MakeEvent(base::Json obj);
// The event for a line that is not JSON-RPC ("error", carrying the line).
AgentEvent GarbageEvent(std::string line);

// Turns the session/update notifications of one turn into gateway events and
// ends the turn. One tool line per tool call (the first update that carries a
// title), a plan line whenever the plan changes.
class UpdateMapper {
 public:
  std::vector<AgentEvent> Map(const base::Json& update);
  // The events that end a turn: message_end (with the turn's answer text, and
  // stopReason "error" with a notice for refusal, max_tokens,
  // max_turn_requests or a failed prompt) and agent_end.
  std::vector<AgentEvent> EndTurn(const std::string& stop_reason, const std::string& error);

 private:
  std::set<std::string> toolsShown_;
  std::set<std::string> toolsEnded_;
  std::string text_;
  std::string lastPlan_;
};

// The notice shown for a stop reason ("" for end_turn and cancelled).
std::string StopReasonNotice(const std::string& stop_reason);

// The content blocks of a prompt in the gateway's prompt form: lines "@<path>"
// naming a regular file inside root become resource_link blocks (image blocks
// with the file's data when images is set and it is a PNG, JPEG, GIF or WebP
// of at most 10 MiB); the other lines form one text block, first.
base::Json PromptBlocks(const std::string& text, const std::string& root, bool images);

struct PermissionOption {
  std::string ID;
  std::string Name;
  std::string Kind;
};

std::vector<PermissionOption> PermissionOptions(const base::Json& params);
// The option the policy picks by itself; empty for kAsk or when the agent
// offered no option of the wanted kind (the request is then cancelled).
std::string AutoChoice(Permission p, const std::vector<PermissionOption>& options);
// The host_request event asking the chat (method "request_permission").
AgentEvent PermissionRequestEvent(const std::string& id, const base::Json& params);
// The ACP outcome for the bridge's host_response: "selected" with the option
// when the answer is a success naming one of the offered options, else
// "cancelled".
base::Json PermissionOutcome(const Command& host_response, const std::vector<PermissionOption>& options);
base::Json OutcomeSelected(const std::string& option_id);
base::Json OutcomeCancelled();

// A file:// URI for an absolute path (percent-encoding what needs it).
std::string FileURI(const std::string& path);

}  // namespace parleyd::hostclient::acp
