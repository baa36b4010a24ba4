// Slack Socket Mode messages: decoding one message and encoding the
// acknowledgement of an envelope. Kept apart from the connection loop so that
// tests and fuzzing reach the decoder without a WebSocket.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace parleyd::slack {

using Json = base::Json;

// Largest Socket Mode message accepted.
inline constexpr size_t kMaxEnvelopeBytes = 4u << 20;

// One Socket Mode message.
struct Envelope {
  std::string type;  // "hello", "events_api", "interactive", "disconnect", ...
  std::string envelope_id;
  std::string reason;  // of "disconnect"
  int retry_attempt = 0;
  Json payload;  // an object, or null when absent
};

// Decodes one Socket Mode message (the text of one WebSocket message). Errors
// for input that is not a JSON object, is larger than kMaxEnvelopeBytes or
// has a member of the wrong type.
base::Result<Envelope> DecodeEnvelope(std::string_view bytes);

// {"envelope_id":"..."}: the acknowledgement with an empty payload.
std::string EncodeAck(std::string_view envelope_id);

}  // namespace parleyd::slack
