// Fuzz target: Slack Socket Mode messages as the connection loop reads them,
// and the text conversion of what the agent sends back. A message decodes or
// fails with a named error; an envelope's ack is JSON that names the same
// envelope; escaped text holds no raw < or >.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "parleyd/transport/slack/envelope.h"
#include "parleyd/transport/slack/mrkdwn.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "slack_envelope_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = parleyd::slack::DecodeEnvelope(in);
  if (!env.ok()) {
    Check(!env.error().message().empty(), "empty decode error");
  } else {
    Check(env->payload.is_null() || env->payload.is_object(), "payload neither null nor an object");
    auto ack = base::ParseJSON(parleyd::slack::EncodeAck(env->envelope_id));
    Check(ack.ok() && ack->is_object(), "ack is not a JSON object");
    if (base::IsValidUTF8(env->envelope_id)) Check((*ack)["envelope_id"] == env->envelope_id, "ack names another id");
  }
  std::string escaped = parleyd::slack::EscapeMrkdwn(in);
  Check(escaped.find('<') == std::string::npos && escaped.find('>') == std::string::npos, "raw < or > after escaping");
  (void)parleyd::slack::MarkdownToMrkdwn(in);
  return 0;
}
