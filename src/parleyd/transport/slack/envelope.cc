#include "parleyd/transport/slack/envelope.h"

#include "base/text.h"

namespace parleyd::slack {

namespace {

using base::Error;

Error TypeError(const char* key, const Json& v, const char* want) {
  return Error::New(std::string("json: cannot unmarshal ") + v.type_name() + " into field " + base::Quote(key) +
                    " of type " + want);
}

}  // namespace

base::Result<Envelope> DecodeEnvelope(std::string_view bytes) {
  if (bytes.size() > kMaxEnvelopeBytes) return Error::New("slack socket: message too large");
  auto parsed = base::ParseJSON(bytes);
  if (!parsed.ok()) return Error::Wrap("slack socket: decode", parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Error::New(std::string("slack socket: decode: json: cannot unmarshal ") + j.type_name() +
                                        " into envelope");
  Envelope env;
  Error e = base::GetString(j, "type", &env.type);
  if (!e) e = base::GetString(j, "envelope_id", &env.envelope_id);
  if (!e) e = base::GetString(j, "reason", &env.reason);
  if (!e) e = base::GetInt(j, "retry_attempt", &env.retry_attempt);
  if (e) return Error::Wrap("slack socket: decode", e);
  if (const Json* p = base::FindMember(j, "payload"); p && !p->is_null()) {
    if (!p->is_object()) return Error::Wrap("slack socket: decode", TypeError("payload", *p, "object"));
    env.payload = *p;
  }
  return env;
}

std::string EncodeAck(std::string_view envelope_id) {
  std::string out = "{\"envelope_id\":";
  base::AppendJSONString(out, envelope_id);
  out += "}";
  return out;
}

}  // namespace parleyd::slack
