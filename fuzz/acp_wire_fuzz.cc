// Fuzz target: lines an ACP agent writes, as the ACP client reads them. Each
// line is classified; the updates of session/update notifications go through
// the update mapper, permission requests through the option reader and the
// host_request they become, and the turn ends after the last line. Every
// event the client would deliver must decode as the gateway's event of its
// type, and the turn must end with exactly one agent_end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "parleyd/hostclient/acp/translate.h"
#include "parleyd/hostclient/messages.h"

namespace {

using namespace parleyd::hostclient;
using namespace parleyd::hostclient::acp;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "acp_wire_fuzz: %s\n", what);
    abort();
  }
}

void CheckEvent(const AgentEvent& ev) {
  DecodedEvent d = DecodeEvent(ev);
  if (ev.Type == "message_update") {
    Check(d.Kind == EventKind::kTextDelta || d.Kind == EventKind::kThinkingDelta, "empty delta delivered");
  } else if (ev.Type == "tool_execution_start") {
    Check(d.Kind == EventKind::kToolStart, "tool start");
  } else if (ev.Type == "host_request") {
    Check(d.Kind == EventKind::kHostRequest && d.Request.Method == "request_permission", "permission request");
  } else {
    Check(ev.Type == "tool_execution_end" || ev.Type == "message_end" || ev.Type == "agent_end" ||
              ev.Type == "error",
          "unknown event type");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  UpdateMapper mapper;
  size_t pos = 0;
  while (pos <= in.size()) {
    size_t lf = in.find('\n', pos);
    std::string_view line = in.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? in.size() + 1 : lf + 1;
    WireMessage m = ClassifyLine(line);
    switch (m.Kind) {
      case WireKind::kInvalid:
        CheckEvent(GarbageEvent(std::string(line)));
        break;
      case WireKind::kNotification:
        if (m.Method == "session/update" && m.Params.is_object() && m.Params.contains("update")) {
          for (const auto& ev : mapper.Map(m.Params["update"])) CheckEvent(ev);
        }
        break;
      case WireKind::kRequest: {
        Check(m.ID.is_string() || m.ID.is_number_integer(), "request id");
        auto options = PermissionOptions(m.Params);
        for (const auto& o : options) Check(!o.ID.empty() && !o.Name.empty(), "option without id or name");
        CheckEvent(PermissionRequestEvent("perm-1", m.Params));
        (void)AutoChoice(Permission::kAllow, options);
        std::string line2 = EncodeResult(m.ID, OutcomeCancelled());
        Check(ClassifyLine(line2).Kind == WireKind::kResponse, "our answer reads back as a response");
        break;
      }
      case WireKind::kResponse:
        Check(m.ID.is_string() || m.ID.is_number_integer(), "response id");
        break;
    }
  }
  auto end = mapper.EndTurn("end_turn", "");
  Check(end.size() == 2 && end.back().Type == "agent_end", "one agent_end");
  for (const auto& ev : end) CheckEvent(ev);
  return 0;
}
