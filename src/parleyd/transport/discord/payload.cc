#include "parleyd/transport/discord/payload.h"

#include "base/text.h"

namespace parleyd::discord {

namespace {

using base::Error;

Error Mistyped(const Json& j, std::string_view key, const char* want) {
  return Error::New(std::string("json: cannot unmarshal ") + j.type_name() + " into field " +
                    base::Quote(std::string(key)) + " of type " + want);
}

Error DecodeUser(const Json& j, User* u) {
  if (!j.is_object()) return Error::New(std::string("json: cannot unmarshal ") + j.type_name() + " into user");
  if (Error e = GetSnowflake(j, "id", &u->id)) return e;
  if (Error e = base::GetString(j, "username", &u->username)) return e;
  return base::GetBool(j, "bot", &u->bot);
}

Error OptionalUser(const Json& o, const char* key, std::optional<User>* out) {
  const Json* m = nullptr;
  if (Error e = base::GetObject(o, key, &m)) return e;
  if (!m) return Error();
  User u;
  if (Error e = DecodeUser(*m, &u)) return Error::Wrap(key, e);
  *out = std::move(u);
  return Error();
}

}  // namespace

Error GetSnowflake(const Json& obj, std::string_view key, std::string* out) {
  const Json* m = base::FindMember(obj, key);
  if (!m || m->is_null()) return Error();
  if (m->is_string()) {
    *out = m->get<std::string>();
  } else if (m->is_number_unsigned()) {
    *out = std::to_string(m->get<uint64_t>());
  } else if (m->is_number_integer()) {
    *out = std::to_string(m->get<int64_t>());
  } else {
    return Mistyped(*m, key, "snowflake");
  }
  return Error();
}

base::Result<Payload> DecodePayload(std::string_view bytes) {
  auto parsed = base::ParseJSON(bytes);
  if (!parsed.ok()) return Error::Wrap("discord gateway: decode payload", parsed.error());
  Json& j = *parsed;
  if (!j.is_object()) return Error::New(std::string("discord gateway: payload is ") + j.type_name() + ", not an object");
  Payload p;
  const Json* op = base::FindMember(j, "op");
  if (!op || !op->is_number_integer()) return Error::New("discord gateway: payload without an integer op");
  int64_t opv = op->get<int64_t>();
  if (opv < 0 || opv > 1000) return Error::New("discord gateway: op out of range: " + std::to_string(opv));
  p.op = static_cast<int>(opv);
  const Json* s = base::FindMember(j, "s");
  if (s && !s->is_null()) {
    if (!s->is_number_integer()) return Error::Wrap("discord gateway", Mistyped(*s, "s", "int64"));
    p.s = s->get<int64_t>();
  }
  if (Error e = base::GetString(j, "t", &p.t)) return Error::Wrap("discord gateway", e);
  auto d = j.find("d");
  if (d != j.end()) p.d = std::move(*d);
  return p;
}

base::Result<int64_t> DecodeHello(const Json& d) {
  if (!d.is_object()) return Error::New("discord gateway: hello without data");
  int64_t interval = 0;
  const Json* m = base::FindMember(d, "heartbeat_interval");
  if (m && m->is_number() && !m->is_number_float()) {
    if (Error e = base::GetInt64(d, "heartbeat_interval", &interval)) return Error::Wrap("discord gateway: hello", e);
  } else if (m && m->is_number_float()) {
    double v = m->get<double>();
    if (v > 0 && v < 1e9) interval = static_cast<int64_t>(v);
  }
  if (interval <= 0 || interval > 3600000) {
    return Error::New("discord gateway: hello with invalid heartbeat_interval");
  }
  return interval;
}

Error DecodeReady(const Json& d, Ready* r) {
  if (!d.is_object()) return Error::New("discord gateway: READY without data");
  const Json* user = nullptr;
  if (Error e = base::GetObject(d, "user", &user)) return Error::Wrap("READY", e);
  if (user) {
    if (Error e = DecodeUser(*user, &r->user)) return Error::Wrap("READY user", e);
  }
  if (Error e = base::GetString(d, "session_id", &r->session_id)) return Error::Wrap("READY", e);
  if (Error e = base::GetString(d, "resume_gateway_url", &r->resume_gateway_url)) return Error::Wrap("READY", e);
  return Error();
}

Error DecodeMessage(const Json& d, Message* m) {
  if (!d.is_object()) return Error::New("discord gateway: MESSAGE_CREATE without data");
  if (Error e = GetSnowflake(d, "id", &m->id)) return e;
  if (Error e = GetSnowflake(d, "channel_id", &m->channel_id)) return e;
  if (Error e = GetSnowflake(d, "guild_id", &m->guild_id)) return e;
  if (Error e = GetSnowflake(d, "webhook_id", &m->webhook_id)) return e;
  if (Error e = base::GetString(d, "content", &m->content)) return e;
  if (Error e = OptionalUser(d, "author", &m->author)) return e;
  const Json* arr = nullptr;
  if (Error e = base::GetArray(d, "mentions", &arr)) return e;
  if (arr) {
    for (const Json& u : *arr) {
      User user;
      if (Error e = DecodeUser(u, &user)) return Error::Wrap("mentions", e);
      m->mentions.push_back(std::move(user));
    }
  }
  if (Error e = base::GetArray(d, "attachments", &arr)) return e;
  if (arr) {
    for (const Json& a : *arr) {
      if (!a.is_object()) return Error::Wrap("attachments", Mistyped(a, "attachments", "object"));
      Attachment att;
      if (Error e = GetSnowflake(a, "id", &att.id)) return e;
      if (Error e = base::GetString(a, "filename", &att.filename)) return e;
      if (Error e = base::GetString(a, "content_type", &att.content_type)) return e;
      if (Error e = base::GetString(a, "url", &att.url)) return e;
      if (Error e = base::GetInt64(a, "size", &att.size)) return e;
      m->attachments.push_back(std::move(att));
    }
  }
  const Json* ref = nullptr;
  if (Error e = base::GetObject(d, "message_reference", &ref)) return e;
  if (ref) {
    if (Error e = GetSnowflake(*ref, "message_id", &m->referenced_message_id)) return e;
  }
  return Error();
}

Error DecodeInteraction(const Json& d, Interaction* in) {
  if (!d.is_object()) return Error::New("discord gateway: INTERACTION_CREATE without data");
  if (Error e = GetSnowflake(d, "id", &in->id)) return e;
  if (Error e = base::GetString(d, "token", &in->token)) return e;
  if (Error e = base::GetInt(d, "type", &in->type)) return e;
  if (Error e = GetSnowflake(d, "guild_id", &in->guild_id)) return e;
  if (Error e = GetSnowflake(d, "channel_id", &in->channel_id)) return e;
  const Json* member = nullptr;
  if (Error e = base::GetObject(d, "member", &member)) return e;
  if (member) {
    if (Error e = OptionalUser(*member, "user", &in->member_user)) return Error::Wrap("member", e);
  }
  if (Error e = OptionalUser(d, "user", &in->user)) return e;
  const Json* msg = nullptr;
  if (Error e = base::GetObject(d, "message", &msg)) return e;
  if (msg) {
    if (Error e = GetSnowflake(*msg, "id", &in->message_id)) return Error::Wrap("message", e);
  }
  const Json* data = nullptr;
  if (Error e = base::GetObject(d, "data", &data)) return e;
  if (data) {
    const Json* ct = base::FindMember(*data, "component_type");
    const Json* cid = base::FindMember(*data, "custom_id");
    if (ct && ct->is_number_integer() && cid && cid->is_string()) {
      in->has_component_data = true;
      if (Error e = base::GetInt(*data, "component_type", &in->component_type)) return Error::Wrap("data", e);
      in->custom_id = cid->get<std::string>();
    }
  }
  return Error();
}

}  // namespace parleyd::discord
